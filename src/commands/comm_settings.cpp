/*
 * Handles the module's own serial settings. For the list-based settings, the selected list index
 * itself is the register value. Their reads clear the list, and a decoder selects the entry whose
 * index is reply byte 4. The station address and ID are shown as words in text fields. Reset and
 * restart write the fixed keys held in ModuleKeys. Only the reset has a decoder, which checks the
 * echoed value against its key before notifying.
 */
#include "comm_settings.h"

#include "numbers.h"

using namespace kv31;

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

void CommSettingsCommands::SetFromList(const char* list, std::uint16_t reg)
{
    const int index = m.form.ListIndex(list);
    if (index < 0) {
        m.messages.Show("请先选择\n");
        return;
    }
    // The pending code is set only after a selection exists, so a refused set leaves the awaited
    // reply unchanged.
    m.cycle.PendingCommand = pending::Write;
    m.cycle.Send(WriteSingle(reg, static_cast<std::uint16_t>(index)));
}

void CommSettingsCommands::ReadIntoList(std::int32_t code, const char* list, std::uint16_t reg)
{
    m.cycle.PendingCommand = code;
    // The cleared selection shows a read is pending until the decoder selects the reported entry.
    m.form.SetListIndex(list, -1);
    m.cycle.Send(ReadHolding(reg));
}

void CommSettingsCommands::Command6() { SetFromList("bt", kRegBaudCode); }
void CommSettingsCommands::Command7() { ReadIntoList(pending::BaudCode, "bt", kRegBaudCode); }
void CommSettingsCommands::Command60() { SetFromList("usart_PS", kRegParityCode); }
void CommSettingsCommands::Command57() { ReadIntoList(pending::ParityCode, "usart_PS", kRegParityCode); }
void CommSettingsCommands::Command64() { SetFromList("usart_stop", kRegStopCode); }
void CommSettingsCommands::Command65() { ReadIntoList(pending::StopCode, "usart_stop", kRegStopCode); }

void CommSettingsCommands::Command21()
{
    m.cycle.PendingCommand = pending::Write;
    // The register holds 16 bits: anything else would be written wrapped.
    const std::optional<double> number = ParseDecimal(m.form.Text("fhGPRSaddr"));
    // Using -1 for a failed parse sends it into the same range message. Rounding happens first:
    // 65535.4 is accepted as 65535, while 65535.5 rounds to 65536 and is refused.
    const double v = number ? RoundHalfEven(*number) : -1;
    if (!number || v < 0 || v > 65535) {
        m.messages.Show("站地址超范围（0~65535）");
        return;
    }
    m.cycle.Send(WriteSingle(kRegStationAddress, static_cast<std::uint16_t>(v)));
}

void CommSettingsCommands::Command20()
{
    m.cycle.PendingCommand = pending::StationAddress;
    m.form.SetText("fhGPRSaddr", " ");
    m.cycle.Send(ReadHolding(kRegStationAddress));
}

void CommSettingsCommands::Command58()
{
    m.cycle.PendingCommand = pending::Id;
    m.form.SetText("random_ID", " ");
    m.cycle.Send(ReadHolding(kRegId));
}

void CommSettingsCommands::Command22()
{
    m.cycle.PendingCommand = pending::Reset;
    // The reset has its own pending code so its decoder can confirm the echo. The restart below is
    // sent as a plain Write and gets no confirmation.
    m.cycle.Send(WriteSingle(kRegReset, m_keys.reset));
}

void CommSettingsCommands::Command59()
{
    m.cycle.PendingCommand = pending::Write;
    m.cycle.Send(WriteSingle(kRegRestart, m_keys.restart));
}

void CommSettingsCommands::bt_SelectionChanged()
{
    // Index 8 is replaced by index 5.
    if (m.form.ListIndex("bt") == 8)
        m.form.SetListIndex("bt", 5);
}

void CommSettingsCommands::RegisterDecoders()
{
    m.cycle.Register(pending::BaudCode, [this](const Reply& r) {
        Step([&] {
            m.form.SetListIndex("bt", r[4]);
            // Calling it here too means a module that reports code 8 shows as index 5 in the list.
            bt_SelectionChanged();
        });
    });
    m.cycle.Register(pending::ParityCode, [this](const Reply& r) { Step([&] { m.form.SetListIndex("usart_PS", r[4]); }); });
    m.cycle.Register(pending::StopCode, [this](const Reply& r) { Step([&] { m.form.SetListIndex("usart_stop", r[4]); }); });
    m.cycle.Register(pending::StationAddress, [this](const Reply& r) {
        Step([&] { m.form.SetText("fhGPRSaddr", std::to_string(r.Word(3))); });
    });
    m.cycle.Register(pending::Id, [this](const Reply& r) {
        Step([&] { m.form.SetText("random_ID", std::to_string(r.Word(3))); });
    });
    m.cycle.Register(pending::Reset, [this](const Reply& r) {
        Step([&] {
            // Reply bytes 4 and 5 must equal the reset key's high and low bytes before the notice
            // appears; any other reply is silently ignored.
            if (r[4] == (m_keys.reset >> 8) && r[5] == (m_keys.reset & 0xFF))
                m.cycle.Notify("复位成功");
        });
    });
}
