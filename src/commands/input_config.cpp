/*
 * Handles input channel configuration. Type codes are mapped to and from list indexes through
 * kAnalogTypeCodes and kSensorTypeCodes. Each per-channel register is its channel-1 base plus the
 * CHx index. Reads set a pending code, clear the target control and send a read. Sets check their
 * inputs and send one write. SetAll writes the same value to every input channel in one
 * multiple-register write. Decoders registered at construction turn reply byte 4 into list
 * selections and turn limits into tenths text through TenthsDecoder.
 */
#include "input_config.h"

#include "kv31_protocol.h"
#include "tenths.h"

#include <vector>

using namespace kv31;

namespace {
// A linear search returns the first matching position, or -1 when the code is absent, which clears
// the list's selection.
template <typename Table>
std::int16_t IndexOf(const Table& codes, std::uint8_t code)
{
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] == code)
            return static_cast<std::int16_t>(i);
    return -1;
}
} // namespace

void Analog_ListIndex_to_type(std::uint8_t intype, std::uint8_t& outData)
{
    // An index beyond the table leaves outData untouched, so the caller's starting value is what
    // gets used.
    if (intype < kAnalogTypeCodes.size())
        outData = kAnalogTypeCodes[intype];
}

void Analog_type_to_ListIndex(std::uint8_t intype, std::int16_t& outData)
{
    // A module code with no table entry gives -1.
    outData = IndexOf(kAnalogTypeCodes, intype);
}

void ListIndex_to_type(std::uint8_t intype, std::uint8_t& outData)
{
    if (intype < kSensorTypeCodes.size())
        outData = kSensorTypeCodes[intype];
}

void type_to_ListIndex(std::uint8_t intype, std::int16_t& outData)
{
    outData = IndexOf(kSensorTypeCodes, intype);
}

InputConfigCommands::InputConfigCommands(CommandContext context)
    : m(context)
{
    RegisterDecoders();
}

ButtonTable InputConfigCommands::Buttons()
{
    return {
        {"Command40", [this] { Command40(); }}, {"Command41", [this] { Command41(); }},
        {"Command24", [this] { Command24(); }}, {"Command27", [this] { Command27(); }},
        {"Command26", [this] { Command26(); }}, {"Command51", [this] { Command51(); }},
        {"Command50", [this] { Command50(); }}, {"Command49", [this] { Command49(); }},
        {"Command48", [this] { Command48(); }}, {"Command43", [this] { Command43(); }},
        {"Command42", [this] { Command42(); }}, {"Command32", [this] { Command32(); }},
        {"Command44", [this] { Command44(); }}, {"Command45", [this] { Command45(); }},
        {"Command34", [this] { Command34(); }}, {"Command35", [this] { Command35(); }},
        {"Command33", [this] { Command33(); }},
    };
}

int InputConfigCommands::Channel()
{
    const int ch = m.form.ListIndex("CHx");
    // The message is shown here, so callers only test the sign and return.
    if (ch < 0)
        m.messages.Show("请先选择通道");
    return ch;
}

int InputConfigCommands::Selected(const char* list, const char* message)
{
    const int index = m.form.ListIndex(list);
    if (index < 0)
        m.messages.Show(message);
    return index;
}

static std::uint16_t Reg(std::uint16_t base, int ch)
{
    // Channel index 0 is the base register itself.
    return static_cast<std::uint16_t>(base + ch);
}

// ---- Reads --------------------------------------------------------------------------------

void InputConfigCommands::ReadList(std::int32_t code, const char* list, std::uint16_t regCh1)
{
    // The code is set before the channel check: a refused read still replaces the awaited one.
    m.cycle.PendingCommand = code;
    const int ch = Channel();
    if (ch < 0)
        return;
    if (list)
        m.form.SetListIndex(list, -1);
    m.cycle.Send(ReadHolding(Reg(regCh1, ch)));
}

void InputConfigCommands::Command40() { ReadList(pending::InputType, "Analog_type1", kRegInputType); }

void InputConfigCommands::Command27()
{
    // The sensor type is a single register, so this read needs no channel.
    m.cycle.PendingCommand = pending::SensorType;
    m.cycle.Send(ReadHolding(kRegSensorType));
}

void InputConfigCommands::ReadLimit(std::int32_t code, const char* field, std::uint16_t regCh1)
{
    m.cycle.PendingCommand = code;
    const int ch = Channel();
    if (ch < 0)
        return;
    m.form.SetText(field, " ");
    m.cycle.Send(ReadHolding(Reg(regCh1, ch)));
}

void InputConfigCommands::Command51() { ReadLimit(pending::UpperLimit, "Conversion_H", kRegUpperLimit); }
void InputConfigCommands::Command49() { ReadLimit(pending::LowerLimit, "Conversion_L", kRegLowerLimit); }

void InputConfigCommands::Command43() { ReadList(pending::ConversionRate, "CV_EN", kRegConversionRate); }
// Sensor_EN keeps its selection until a reply replaces it.
void InputConfigCommands::Command44() { ReadList(pending::SensorEnable, nullptr, kRegConversionRate); }

void InputConfigCommands::Command34()
{
    const int ch = Channel();
    if (ch < 0)
        return;
    // Here the pending code changes only once a channel exists, unlike the other reads.
    m.cycle.PendingCommand = pending::DisplayMode;
    m.form.SetListIndex("disp_m", -1);
    m.cycle.Send(ReadHolding(Reg(kRegDisplayMode, ch)));
}

// ---- Sets ---------------------------------------------------------------------------------

void InputConfigCommands::Command41()
{
    const int ch = Channel();
    if (ch < 0)
        return;
    // The channel is checked first, so at most one message appears.
    const int index = Selected("Analog_type1", "请先选择\n");
    if (index < 0)
        return;
    std::uint8_t code = 0;
    // If the index has no table entry, code stays 0 and 0 is written.
    Analog_ListIndex_to_type(static_cast<std::uint8_t>(index), code);
    m.cycle.PendingCommand = pending::Write;
    m.cycle.Send(WriteSingle(Reg(kRegInputType, ch), code));
}

void InputConfigCommands::Command26()
{
    const int index = Selected("Array_type", "请先选择\n");
    if (index < 0)
        return;
    std::uint8_t code = 0;
    ListIndex_to_type(static_cast<std::uint8_t>(index), code);
    m.cycle.PendingCommand = pending::Write;
    m.cycle.Send(WriteSingle(kRegSensorType, code));
}

void InputConfigCommands::SetLimit(const char* field, std::uint16_t regCh1)
{
    // The pending code becomes Write before either check, and a LimitValue with no value ends the
    // set.
    m.cycle.PendingCommand = pending::Write;
    // The value is worked out before the channel check.
    const std::optional<std::uint16_t> value = LimitValue(m.form.Text(field), m.messages);
    if (!value)
        return;
    const int ch = Channel();
    if (ch < 0)
        return;
    m.cycle.Send(WriteSingle(Reg(regCh1, ch), *value));
}

void InputConfigCommands::Command50() { SetLimit("Conversion_H", kRegUpperLimit); }
void InputConfigCommands::Command48() { SetLimit("Conversion_L", kRegLowerLimit); }

void InputConfigCommands::SetIndex(const char* list, const char* message, std::uint16_t regCh1)
{
    m.cycle.PendingCommand = pending::Write;
    const int ch = Channel();
    if (ch < 0)
        return;
    const int index = Selected(list, message);
    if (index < 0)
        return;
    // The list index itself is the register value.
    m.cycle.Send(WriteSingle(Reg(regCh1, ch), static_cast<std::uint16_t>(index)));
}

void InputConfigCommands::Command42() { SetIndex("CV_EN", "请先选择\n", kRegConversionRate); }
void InputConfigCommands::Command45() { SetIndex("Sensor_EN", "请先选择\n", kRegConversionRate); }
void InputConfigCommands::Command35() { SetIndex("disp_m", "请先选择模式\n", kRegDisplayMode); }

void InputConfigCommands::SetAll(const char* list, std::uint16_t reg0, bool analogType)
{
    m.cycle.PendingCommand = pending::Write;
    const int index = Selected(list, "请先选择类型\n");
    if (index < 0)
        return;
    // value starts as the raw index, so an analog index without a table entry is written unmapped.
    // For the other lists, the index is the value.
    std::uint8_t value = static_cast<std::uint8_t>(index);
    if (analogType)
        Analog_ListIndex_to_type(static_cast<std::uint8_t>(index), value);
    // kInputChannels copies of the value fill the consecutive registers starting at reg0.
    m.cycle.Send(WriteMultiple(reg0, std::vector<std::uint16_t>(kInputChannels, value)));
}

void InputConfigCommands::Command24() { SetAll("Analog_type1", kRegInputType, true); }
void InputConfigCommands::Command32() { SetAll("CV_EN", kRegConversionRate, false); }
void InputConfigCommands::Command33() { SetAll("disp_m", kRegDisplayMode, false); }

// ---- Decoding -----------------------------------------------------------------------------

void InputConfigCommands::RegisterDecoders()
{
    m.cycle.Register(pending::SensorType, [this](const Reply& r) {
        Step([&] {
            // The index starts at -1 so an unknown code clears the selection.
            std::int16_t index = -1;
            type_to_ListIndex(r[4], index);
            m.form.SetListIndex("Array_type", index);
        });
    });
    m.cycle.Register(pending::InputType, [this](const Reply& r) {
        Step([&] {
            std::int16_t index = -1;
            Analog_type_to_ListIndex(r[4], index);
            m.form.SetListIndex("Analog_type1", index);
        });
    });
    // An index without an entry leaves the list as it was.
    auto index = [this](const char* list, std::size_t entries) {
        return [this, list, entries](const Reply& r) {
            Step([&] {
                if (r[4] < entries)
                    m.form.SetListIndex(list, r[4]);
            });
        };
    };
    m.cycle.Register(pending::DisplayMode, index("disp_m", kDisplayModeNames.size()));
    m.cycle.Register(pending::ConversionRate, index("CV_EN", kConversionRateNames.size()));
    m.cycle.Register(pending::SensorEnable, index("Sensor_EN", kSensorEnableNames.size()));
    // Both limits share the tenths decoder, which differs only in the field it fills.
    m.cycle.Register(pending::UpperLimit, TenthsDecoder(m, "Conversion_H"));
    m.cycle.Register(pending::LowerLimit, TenthsDecoder(m, "Conversion_L"));
}
