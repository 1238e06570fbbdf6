/*
 * Handles the analog output buttons. Each set reads the DACch channel index and a field, converts
 * the number, and sends one single-register write to the base register plus the channel. Each read
 * sets its pending code, blanks the field and sends a holding-register read. The decoders
 * registered in the constructor fill the fields when the reply cycle matches the code. The
 * AD_OR_MA and V_OR_I boxes choose between raw DA values and volts or milliamperes, and they apply
 * the same scaling in both directions.
 */
#include "analog_output.h"

#include "numbers.h"

#include <cmath>

using namespace kv31;

AnalogOutputCommands::AnalogOutputCommands(CommandContext context)
    : m(context)
{
    // The decoders are registered once, at construction, so replies to this group's read codes
    // have a handler from the start.
    RegisterDecoders();
}

ButtonTable AnalogOutputCommands::Buttons()
{
    // The window wires each button by its name. The lambdas capture this, so this object must
    // outlive the wired table.
    return {
        {"Command13", [this] { Command13(); }}, {"Command14", [this] { Command14(); }},
        {"Command37", [this] { Command37(); }}, {"Command36", [this] { Command36(); }},
        {"Command3", [this] { Command3(); }},   {"Command2", [this] { Command2(); }},
        {"AD_OR_MA", [this] { AD_OR_MA_Click(); }}, {"V_OR_I", [this] { V_OR_I_Click(); }},
    };
}

void AnalogOutputCommands::SetValue(const char* field, std::uint16_t regCh1)
{
    // The pending code becomes Write before any check, so even a refused set replaces whatever
    // reply was being awaited.
    m.cycle.PendingCommand = pending::Write;
    const int ch = m.form.ListIndex("DACch");
    if (ch < 0) {
        m.messages.Show("请先选择通道\n");
        return;
    }
    const std::optional<double> x = ParseDecimal(m.form.Text(field));
    if (!x) {
        m.form.SetText(field, "");
        m.messages.Show("请先输入数值\n");
        return;
    }
    double v = 0;
    // Unchecked, the typed number is the raw register value. Checked, it is scaled by full scale
    // over 20 (current) or 10 (voltage). For example, 5 with voltage selected gives half of
    // kOutputFullScale.
    if (!m.form.Checked("AD_OR_MA")) {
        v = RoundHalfEven(*x);
    } else {
        const double d = m.form.Checked("V_OR_I") ? 20 : 10;
        v = RoundHalfEven(*x * kOutputFullScale / d);
    }
    // The register holds an unsigned 16-bit raw value; nothing else is written wrapped.
    if (v < 0 || v > 65535) {
        m.messages.Show("数据超范围（0~65535）");
        return;
    }
    // Channel index 0 addresses regCh1 itself, and index 1 the register after it.
    m.cycle.Send(WriteSingle(static_cast<std::uint16_t>(regCh1 + ch), static_cast<std::uint16_t>(v)));
}

void AnalogOutputCommands::ReadValue(std::int32_t code, const char* field, std::uint16_t regCh1)
{
    const int ch = m.form.ListIndex("DACch");
    if (ch < 0) {
        m.messages.Show("请先选择通道\n");
        return;
    }
    // Unlike the sets, the pending code is changed only after the channel check passes.
    m.cycle.PendingCommand = code;
    // The blank marks the field as awaiting a reply; the registered decoder overwrites it.
    m.form.SetText(field, " ");
    m.cycle.Send(ReadHolding(static_cast<std::uint16_t>(regCh1 + ch)));
}

void AnalogOutputCommands::Command13() { SetValue("DAC1", kRegOutputValue); }
void AnalogOutputCommands::Command14() { ReadValue(pending::OutputValue, "DAC1", kRegOutputValue); }
void AnalogOutputCommands::Command37() { SetValue("init_data", kRegPowerOnValue); }
void AnalogOutputCommands::Command36() { ReadValue(pending::PowerOnValue, "init_data", kRegPowerOnValue); }

void AnalogOutputCommands::Command3()
{
    m.cycle.PendingCommand = pending::Write;
    const std::optional<double> x = ParseDecimal(m.form.Text("just1"));
    if (!x) {
        m.messages.Show("请先输入数值");
        return;
    }
    // The rounded value is what gets sent, but the range test below uses the number as typed.
    const double w = RoundHalfEven(*x);
    if (m.form.ListIndex("DACch") < 0) {
        m.messages.Show("请先选择通道");
        return;
    }
    // The range is checked on the number as typed: 127.4 is refused, 126.5 sent as 126.
    if (*x > 127 || *x < -128) {
        m.messages.Show("数据超范围（-128~127）");
        return;
    }
    // The low 16 bits of the two's-complement value are sent: -1 becomes 0xFFFF and -128 becomes
    // 0xFF80.
    const auto word = static_cast<std::uint16_t>(static_cast<long long>(w) & 0xFFFF);
    m.cycle.Send(WriteSingle(static_cast<std::uint16_t>(kRegCalibration + m.form.ListIndex("DACch")), word));
}

void AnalogOutputCommands::Command2()
{
    m.form.SetText("just1", " ");
    m.cycle.PendingCommand = pending::Calibration;
    const int ch = m.form.ListIndex("DACch");
    if (ch < 0) {
        m.messages.Show("请先选择通道");
        return;
    }
    m.form.SetText("just1", "");
    m.cycle.Send(ReadHolding(static_cast<std::uint16_t>(kRegCalibration + ch)));
}

void AnalogOutputCommands::AD_OR_MA_Click()
{
    // The box's caption switches between two labels to show which unit mode is active.
    m.form.SetText("AD_OR_MA", m.form.Checked("AD_OR_MA") ? "电压电流值" : "AD值");
}

void AnalogOutputCommands::V_OR_I_Click()
{
    m.form.SetText("V_OR_I", m.form.Checked("V_OR_I") ? "电流" : "电压");
}

std::string AnalogOutputCommands::ValueText(unsigned raw) const
{
    if (!m.form.Checked("AD_OR_MA"))
        return std::to_string(raw);
    const double fullScale = m.form.Checked("V_OR_I") ? 20 : 10;
    // This is the inverse of SetValue's scaling, shown with four decimals. For example, a raw
    // value of half full scale shows 5.0000 in voltage mode.
    return FixedText(raw * fullScale / kOutputFullScale, 4);
}

void AnalogOutputCommands::RegisterDecoders()
{
    m.cycle.Register(pending::OutputValue, [this](const Reply& r) {
        // The value word is read starting at reply byte 3 and shown in the unit mode that is
        // current when the reply arrives.
        Step([&] { m.form.SetText("DAC1", ValueText(r.Word(3))); });
    });
    m.cycle.Register(pending::PowerOnValue, [this](const Reply& r) {
        Step([&] { m.form.SetText("init_data", ValueText(r.Word(3))); });
    });
    // A reply too short for the value leaves the field as the read button left it.
    m.cycle.Register(pending::Calibration, [this](const Reply& r) {
        Step([&] {
            m.cycle.byte_to_Integer(m.cycle.ScratchValue, r[3], r[4]);
            m.form.SetText("just1", std::to_string(m.cycle.Scratch));
        });
    });
}
