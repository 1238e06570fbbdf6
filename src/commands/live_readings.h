// Live readings of an eight-channel input module: channel values, the module temperature and
// the raw 16-bit reading of the CHx channel by three register layouts, converted for MAV by
// the input type selected in Analog_type1. The controls are hidden; the handlers work when
// invoked.
#pragma once

#include "command_group.h"

#include <cstdint>
#include <optional>
#include <string>

enum class RawProtocol { One, Two, Zoltex };

// MAV's caption for raw value u read by `protocol`, under the input type at `typeIndex`
// (index of Analog_type1): "2.500V", "12.000mA", or a fault text; nothing for no type.
std::optional<std::string> MavText(RawProtocol protocol, int typeIndex, unsigned u);

class LiveReadingCommands {
public:
    explicit LiveReadingCommands(CommandContext context);

    void ReadChannel(int n); // n = 0..7: Command8, 9, 10, 11, 31, 30, 29, 28
    void Command12();        // all eight (code 6)
    void Command25();        // temperature (code 8)
    void Command47();        // raw, protocol 1 (code 60)
    void Command46();        // raw, protocol 2 (code 61)
    void Command52();        // raw, ZOLTEX protocol (code 62)

    ButtonTable Buttons();

private:
    void ReadRaw(std::int32_t code, const char* field, std::uint8_t function, std::uint16_t regCh1);
    void ShowReading(const char* field, std::uint8_t high, std::uint8_t low);
    void RegisterDecoders();

    CommandContext m;
};
