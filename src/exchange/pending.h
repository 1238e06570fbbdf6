// The pending command codes of the window: which reply the window waits for, and so which
// decoder reads it. Each read button sets its code before it sends.
#pragma once

#include <array>
#include <cstdint>

namespace kv31 {

namespace pending {
enum Code : std::int32_t {
    None = -1, // the port is lent to the auto-detection
    Write = 0, // a write: its echo is only logged
    Ch1Value = 2,
    Ch2Value = 3,
    Ch3Value = 4,
    Ch4Value = 5,
    AllChannelValues = 6,
    Reset = 7,
    Temperature = 8,
    StationAddress = 9,
    BaudCode = 10,
    Ch5Value = 11,
    Ch6Value = 12,
    Ch7Value = 13,
    Ch8Value = 14,
    Id = 15,
    OutputValue = 16,
    PowerOnValue = 17,
    SensorType = 20,
    InputType = 21,
    DisplayMode = 22,
    OutputSource = 28,
    Calibration = 31,
    OutputUpper = 32,
    OutputLower = 33,
    StopCode = 50,
    ParityCode = 51,
    UpperLimit = 54,
    LowerLimit = 55,
    ConversionRate = 56,
    SensorEnable = 57,
    RawProtocol1 = 60,
    RawProtocol2 = 61,
    RawZoltex = 62,
};
// The code of each channel value read, CH1 to CH8.
inline constexpr std::array<Code, 8> kChannelValue = {Ch1Value, Ch2Value, Ch3Value, Ch4Value, Ch5Value, Ch6Value, Ch7Value, Ch8Value};
} // namespace pending

} // namespace kv31
