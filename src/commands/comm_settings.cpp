#include "comm_settings.h"

#include "numbers.h"

CommSettingsCommands::CommSettingsCommands(CommandContext context, ModuleKeys keys)
    : m(context)
    , m_keys(keys)
{
    RegisterDecoders();
}

ButtonTable CommSettingsCommands::Buttons()
{
    return {
        {"Command6", [this] { Command6(); }},   {"Command7", [this] { Command7(); }},
        {"Command60", [this] { Command60(); }}, {"Command57", [this] { Command57(); }},
        {"Command64", [this] { Command64(); }}, {"Command65", [this] { Command65(); }},
        {"Command21", [this] { Command21(); }}, {"Command20", [this] { Command20(); }},
        {"Command58", [this] { Command58(); }}, {"Command22", [this] { Command22(); }},
        {"Command59", [this] { Command59(); }},
    };
}

void CommSettingsCommands::SetFromList(const char* list, const char* reg)
{
    const int index = m.form.ListIndex(list);
    if (index < 0) {
        m.messages.Show("请先选择\n");
        return;
    }
    m.cycle.PendingCommand = 0;
    m.cycle.SendRequest(std::string(" 06 00 ") + reg + " 00" + HexByte(index));
}

void CommSettingsCommands::ReadIntoList(std::int32_t code, const char* list, const char* reg)
{
    m.cycle.PendingCommand = code;
    m.form.SetListIndex(list, -1);
    m.cycle.SendRequest(std::string(" 03 00 ") + reg + " 00 01");
}

void CommSettingsCommands::Command6() { SetFromList("bt", "1F"); }
void CommSettingsCommands::Command7() { ReadIntoList(10, "bt", "1F"); }
void CommSettingsCommands::Command60() { SetFromList("usart_PS", "23"); }
void CommSettingsCommands::Command57() { ReadIntoList(51, "usart_PS", "23"); }
void CommSettingsCommands::Command64() { SetFromList("usart_stop", "22"); }
void CommSettingsCommands::Command65() { ReadIntoList(50, "usart_stop", "22"); }

void CommSettingsCommands::Command21()
{
    m.cycle.PendingCommand = 0;
    // The register holds 16 bits: anything else would be written wrapped.
    const std::optional<double> number = ParseDecimal(m.form.Text("fhGPRSaddr"));
    const double v = number ? RoundHalfEven(*number) : -1;
    if (!number || v < 0 || v > 65535) {
        m.messages.Show("站地址超范围（0~65535）");
        return;
    }
    const auto value = static_cast<long long>(v);
    m.cycle.SendRequest(" 06 00 1E" + HexByte(value / 256) + HexByte(value % 256));
}

void CommSettingsCommands::Command20()
{
    m.cycle.PendingCommand = 9;
    m.form.SetText("fhGPRSaddr", " ");
    m.cycle.SendRequest(" 03 00 1E 00 01");
}

void CommSettingsCommands::Command58()
{
    m.cycle.PendingCommand = 15;
    m.form.SetText("random_ID", " ");
    m.cycle.SendRequest(" 03 00 21 00 01");
}

void CommSettingsCommands::Command22()
{
    m.cycle.PendingCommand = 7;
    m.cycle.SendRequest(" 06 01 09" + HexByte(m_keys.reset >> 8) + HexByte(m_keys.reset & 0xFF));
}

void CommSettingsCommands::Command59()
{
    m.cycle.PendingCommand = 0;
    m.cycle.SendRequest(" 06 00 25" + HexByte(m_keys.restart >> 8) + HexByte(m_keys.restart & 0xFF));
}

void CommSettingsCommands::bt_SelectionChanged()
{
    if (m.form.ListIndex("bt") == 8)
        m.form.SetListIndex("bt", 5);
}

void CommSettingsCommands::RegisterDecoders()
{
    m.cycle.Register(10, [this](const Reply& r) {
        Step([&] {
            m.form.SetListIndex("bt", r[4]);
            bt_SelectionChanged();
        });
    });
    m.cycle.Register(51, [this](const Reply& r) { Step([&] { m.form.SetListIndex("usart_PS", r[4]); }); });
    m.cycle.Register(50, [this](const Reply& r) { Step([&] { m.form.SetListIndex("usart_stop", r[4]); }); });
    m.cycle.Register(9, [this](const Reply& r) {
        Step([&] { m.form.SetText("fhGPRSaddr", std::to_string(r[3] * 256 + r[4])); });
    });
    m.cycle.Register(15, [this](const Reply& r) {
        Step([&] { m.form.SetText("random_ID", std::to_string(r[3] * 256 + r[4])); });
    });
    m.cycle.Register(7, [this](const Reply& r) {
        Step([&] {
            if (r[4] == (m_keys.reset >> 8) && r[5] == (m_keys.reset & 0xFF))
                m.messages.Show("复位成功");
        });
    });
}
