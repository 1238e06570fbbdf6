/*
 * Reads and writes, per DACch channel, the source and the two limits of an analog output. Each
 * handler checks its selections, then writes or reads the register at the CH1 base plus the
 * channel. Writes go under the Write code. Reads go under codes whose decoders, registered by the
 * constructor, refill the field or list.
 */
#include "output_limits.h"

#include "kv31_protocol.h"
#include "tenths.h"

using namespace kv31;

OutputLimitCommands::OutputLimitCommands(CommandContext context)
    : m(context)
{
    RegisterDecoders();
}

ButtonTable OutputLimitCommands::Buttons()
{
    return {
        {"Command18", [this] { Command18(); }}, {"Command19", [this] { Command19(); }},
        {"Command16", [this] { Command16(); }}, {"Command17", [this] { Command17(); }},
        {"Command53", [this] { Command53(); }}, {"Command15", [this] { Command15(); }},
    };
}

int OutputLimitCommands::Channel()
{
    // Without a channel the register would be the one below CH1's: another setting.
    const int ch = m.form.ListIndex("DACch");
    if (ch < 0)
        m.messages.Show("请先选择通道\n");
    return ch;
}

void OutputLimitCommands::Command18()
{
    // The source is checked before the channel, so with neither chosen only this message appears;
    // the list index itself is the value written.
    const int source = m.form.ListIndex("DACOUT_Type1");
    if (source < 0) {
        m.messages.Show("请先选择\n");
        return;
    }
    const int ch = Channel();
    if (ch < 0)
        return;
    m.cycle.PendingCommand = pending::Write;
    m.cycle.Send(WriteSingle(static_cast<std::uint16_t>(kRegOutputSource + ch), static_cast<std::uint16_t>(source)));
}

void OutputLimitCommands::Command19()
{
    const int ch = Channel();
    if (ch < 0)
        return;
    m.cycle.PendingCommand = pending::OutputSource;
    // Clearing the selection first means a reply that never comes leaves no old source shown.
    m.form.SetListIndex("DACOUT_Type1", -1);
    m.cycle.Send(ReadHolding(static_cast<std::uint16_t>(kRegOutputSource + ch)));
}

void OutputLimitCommands::SetLimit(const char* field, std::uint16_t regCh1)
{
    m.cycle.PendingCommand = pending::Write;
    const int ch = Channel();
    if (ch < 0)
        return;
    // Typed limits are whole numbers sent times ten, so "12" is sent as 120. A bad text stops here
    // after LimitValue has told the user.
    const std::optional<std::uint16_t> value = LimitValue(m.form.Text(field), m.messages);
    if (!value)
        return;
    m.cycle.Send(WriteSingle(static_cast<std::uint16_t>(regCh1 + ch), *value));
}

void OutputLimitCommands::ReadLimit(std::int32_t code, const char* field, std::uint16_t regCh1)
{
    const int ch = Channel();
    if (ch < 0)
        return;
    // Unlike SetLimit, this sets the pending code only once a channel is chosen.
    m.cycle.PendingCommand = code;
    m.form.SetText(field, " ");
    m.cycle.Send(ReadHolding(static_cast<std::uint16_t>(regCh1 + ch)));
}

void OutputLimitCommands::Command16() { SetLimit("ADCOUT1_H", kRegOutputUpper); }
void OutputLimitCommands::Command17() { ReadLimit(pending::OutputUpper, "ADCOUT1_H", kRegOutputUpper); }
void OutputLimitCommands::Command53() { SetLimit("ADCOUT1_L", kRegOutputLower); }
void OutputLimitCommands::Command15() { ReadLimit(pending::OutputLower, "ADCOUT1_L", kRegOutputLower); }

void OutputLimitCommands::RegisterDecoders()
{
    // An index without an entry (9 or more) leaves the list without a selection.
    m.cycle.Register(pending::OutputSource, [this](const Reply& r) { Step([&] { m.form.SetListIndex("DACOUT_Type1", r[4]); }); });
    // Limits come back in tenths, so 120 shows as 12.
    m.cycle.Register(pending::OutputUpper, TenthsDecoder(m, "ADCOUT1_H"));
    m.cycle.Register(pending::OutputLower, TenthsDecoder(m, "ADCOUT1_L"));
}
