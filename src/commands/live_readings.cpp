/*
 * Starts reads of the input module's live values and shows the replies. Each handler blanks the
 * field it fills, stores a pending code in the cycle and sends a register read. The constructor
 * registers decoders under the same codes, and each decoder writes the reply's bytes into its
 * field. Channel values and the temperature go through ReadingText, so the error mark shows as a
 * word. Raw readings show as a plain number and, through MavText, as a voltage or current for the
 * input type chosen in Analog_type1.
 */
#include "live_readings.h"

#include "kv31_protocol.h"
#include "numbers.h"
#include "tenths.h"

#include <array>

using namespace kv31;

namespace {

constexpr std::array<const char*, 8> kChannelFields = {"CH1", "CH2", "CH3", "CH4", "CH5", "CH6", "CH7", "CH8"};
// Paired by position with kChannelFields and pending::kChannelValue: entry n is the button that
// reads channel n+1, so all three must keep one order.
constexpr std::array<const char*, 8> kChannelButtons = {"Command8",  "Command9",  "Command10", "Command11",
                                                        "Command31", "Command30", "Command29", "Command28"};
constexpr const char* kNoValue = "---";

// Units of the input types, in the order of Analog_type1.
constexpr std::array<const char*, 6> kUnits = {"V", "V", "V", "V", "mA", "mA"};

// Gives the physical value of raw word u for input type `type`, which MavText has already checked
// to be 0..5 before the tables are indexed. Products are taken in long long, so 65535 times a span
// cannot overflow. Protocol One, type 2, u = 49151: (49151 - 32767) * 10 / 32768 = 5.0. Type 1, u
// = 65535: 65535 * 4 / 65535 + 1 = 5.0. ZOLTEX type 5, u = 10000: 10000 * 16 / 20000 + 4 = 12.0.
double Convert(RawProtocol protocol, int type, long long u)
{
    switch (protocol) {
    case RawProtocol::One: {
        // Bipolar rows count from a zero point at 32767; live-zero rows map 0..65535.
        constexpr double kFull[] = {5, 0, 10, 0, 20, 0};
        constexpr double kSpan[] = {0, 4, 0, 8, 0, 16};
        constexpr double kZero[] = {0, 1, 0, 2, 0, 4};
        if (type % 2 == 0)
            return static_cast<double>((u - 32767) * static_cast<long long>(kFull[type])) / 32768;
        return static_cast<double>(u * static_cast<long long>(kSpan[type])) / 65535 + kZero[type];
    }
    case RawProtocol::Two: {
        constexpr double kSpan[] = {5, 4, 10, 8, 20, 16};
        constexpr double kZero[] = {0, 1, 0, 2, 0, 4};
        return static_cast<double>(u * static_cast<long long>(kSpan[type])) / 65535 + kZero[type];
    }
    case RawProtocol::Zoltex:
        switch (type) {
        case 0: return static_cast<double>(u) / 10000;
        case 1: return static_cast<double>(u * 4) / 50000 + 1;
        case 2: return static_cast<double>(u) / 1000;
        case 3: return static_cast<double>(u * 8) / 10000 + 2;
        case 4: return static_cast<double>(u) / 1000;
        default: return static_cast<double>(u * 16) / 20000 + 4;
        }
    }
    // Reached only by a protocol value outside the three enumerators.
    return 0;
}

} // namespace

std::optional<std::string> MavText(RawProtocol protocol, int typeIndex, unsigned u)
{
    if (typeIndex < 0 || typeIndex >= static_cast<int>(kUnits.size()))
        return std::nullopt;
    // In the live-zero ranges of the ZOLTEX layout two values mark faults.
    if (protocol == RawProtocol::Zoltex && typeIndex % 2 == 1) {
        if (u == kZoltexOpen)
            return "开路";
        if (u == kZoltexOver)
            return typeIndex == 5 ? "短路" : "超限";
    }
    // Three decimals and the unit of the row, so 5.0 under type 2 gives "5.000V".
    return FixedText(Convert(protocol, typeIndex, u), 3) + kUnits[static_cast<std::size_t>(typeIndex)];
}

LiveReadingCommands::LiveReadingCommands(CommandContext context)
    : m(context)
{
    RegisterDecoders();
}

ButtonTable LiveReadingCommands::Buttons()
{
    ButtonTable buttons;
    // Each lambda holds this, so the object must stay where it is while the table is in use.
    for (int n = 0; n < kInputChannels; ++n)
        buttons.emplace_back(kChannelButtons[static_cast<std::size_t>(n)], [this, n] { ReadChannel(n); });
    buttons.emplace_back("Command12", [this] { Command12(); });
    buttons.emplace_back("Command25", [this] { Command25(); });
    buttons.emplace_back("Command47", [this] { Command47(); });
    buttons.emplace_back("Command46", [this] { Command46(); });
    buttons.emplace_back("Command52", [this] { Command52(); });
    return buttons;
}

void LiveReadingCommands::ReadChannel(int n)
{
    // The field is blanked first, so a reply that never comes leaves no stale value. n must be
    // 0..7, since the arrays are indexed unchecked.
    m.form.SetText(kChannelFields[static_cast<std::size_t>(n)], " ");
    m.cycle.PendingCommand = pending::kChannelValue[static_cast<std::size_t>(n)];
    m.cycle.Send(ReadHolding(static_cast<std::uint16_t>(kRegChannelValue + n)));
}

void LiveReadingCommands::Command12()
{
    for (const char* field : kChannelFields)
        m.form.SetText(field, " ");
    m.cycle.PendingCommand = pending::AllChannelValues;
    // One read of eight consecutive registers with CH1 at kRegChannelValue; its decoder takes the
    // eight words in order.
    m.cycle.Send(ReadHolding(kRegChannelValue, kInputChannels));
}

void LiveReadingCommands::Command25()
{
    // The old temperature stays until a reply replaces it.
    m.cycle.PendingCommand = pending::Temperature;
    m.cycle.Send(ReadHolding(kRegTemperature));
}

void LiveReadingCommands::ReadRaw(std::int32_t code, const char* field, std::uint8_t function, std::uint16_t regCh1)
{
    // Blank, "---" and the pending code come before the channel check.
    m.form.SetText(field, " ");
    m.form.SetText("MAV", kNoValue);
    m.cycle.PendingCommand = code;
    const int ch = m.form.ListIndex("CHx");
    if (ch < 0) {
        m.messages.Show("请先选择通道");
        return;
    }
    // The register is the CH1 register plus the CHx index; the function code decides whether a
    // holding or an input register is read.
    m.cycle.Send(Request{function, static_cast<std::uint16_t>(regCh1 + ch), 1, {}});
}

// Protocols 1 and 2 read the same register numbers, as holding and as input registers.
void LiveReadingCommands::Command47() { ReadRaw(pending::RawProtocol1, "CH_data16Bit", fn::kReadHolding, kRegRawReading); }
void LiveReadingCommands::Command46() { ReadRaw(pending::RawProtocol2, "CH_data16BitX2", fn::kReadInput, kRegRawReading); }
void LiveReadingCommands::Command52() { ReadRaw(pending::RawZoltex, "CH_data16BitZX", fn::kReadHolding, kRegZoltexReading); }

void LiveReadingCommands::ShowReading(const char* field, std::uint8_t high, std::uint8_t low)
{
    // Decodes the high and low byte with byte_to_Integer into the cycle's scratch value and shows
    // it through ReadingText, so the error mark reads as a word, not a number.
    m.cycle.byte_to_Integer(m.cycle.ScratchValue, high, low);
    m.form.SetText(field, ReadingText(m.cycle.Scratch));
}

void LiveReadingCommands::RegisterDecoders()
{
    for (std::size_t n = 0; n < kChannelFields.size(); ++n) {
        const char* field = kChannelFields[n];
        // The reply's first data word is at bytes 3 (high) and 4 (low).
        m.cycle.Register(pending::kChannelValue[n], [this, field](const Reply& r) { Step([&] { ShowReading(field, r[3], r[4]); }); });
    }
    m.cycle.Register(pending::AllChannelValues, [this](const Reply& r) {
        // Each pair on its own: one channel may read "错误" while the others show numbers.
        for (std::size_t n = 0; n < kChannelFields.size(); ++n)
            Step([&] { ShowReading(kChannelFields[n], r[3 + 2 * n], r[4 + 2 * n]); });
    });
    m.cycle.Register(pending::Temperature, [this](const Reply& r) { Step([&] { ShowReading("NtcTemp", r[3], r[4]); }); });
    // Builds one decoder per layout. The input type is read from Analog_type1 when the reply
    // arrives, not when the read was sent.
    auto raw = [this](RawProtocol protocol, const char* field) {
        return [this, protocol, field](const Reply& r) {
            Step([&] {
                const unsigned u = r.Word(3);
                m.form.SetText(field, std::to_string(u));
                // With no input type selected MAV keeps its "---".
                if (const std::optional<std::string> text = MavText(protocol, m.form.ListIndex("Analog_type1"), u))
                    m.form.SetText("MAV", *text);
            });
        };
    };
    m.cycle.Register(pending::RawProtocol1, raw(RawProtocol::One, "CH_data16Bit"));
    m.cycle.Register(pending::RawProtocol2, raw(RawProtocol::Two, "CH_data16BitX2"));
    m.cycle.Register(pending::RawZoltex, raw(RawProtocol::Zoltex, "CH_data16BitZX"));
}
