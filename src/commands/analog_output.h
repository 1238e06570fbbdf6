// The two analog output channels: output value, power-on value and full-scale calibration,
// entered as raw DA values or as volts or milliamperes.
#pragma once

#include "command_group.h"

#include <cstdint>
#include <optional>

class AnalogOutputCommands {
public:
    explicit AnalogOutputCommands(CommandContext context);

    void Command13(); // output value: set
    void Command14(); // output value: read (code 16)
    void Command37(); // power-on value: set
    void Command36(); // power-on value: read (code 17)
    void Command3();  // calibration: set
    void Command2();  // calibration: read (code 31)
    void AD_OR_MA_Click();
    void V_OR_I_Click();

    ButtonTable Buttons();

private:
    void SetValue(const char* field, std::uint16_t regCh1);
    void ReadValue(std::int32_t code, const char* field, std::uint16_t regCh1);
    std::string ValueText(unsigned raw) const;
    void RegisterDecoders();

    CommandContext m;
};
