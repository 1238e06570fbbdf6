// Facts about the KV31-P that the tool and the module simulator share: register numbers and
// the fixed keys of the restart and reset registers.
#pragma once

#include <cstdint>

namespace kv31 {

// Communication settings.
inline constexpr std::uint16_t kRegStationAddress = 0x001E;
inline constexpr std::uint16_t kRegBaudCode = 0x001F;
inline constexpr std::uint16_t kRegTemperature = 0x0020;
inline constexpr std::uint16_t kRegId = 0x0021;
inline constexpr std::uint16_t kRegStopCode = 0x0022;
inline constexpr std::uint16_t kRegParityCode = 0x0023;
inline constexpr std::uint16_t kRegRestart = 0x0025;
inline constexpr std::uint16_t kRegReset = 0x0109;

// Writing this value to kRegRestart restarts the module.
inline constexpr std::uint16_t kRestartKey = 0x5AA5;
// Writing this value to kRegReset within 2 s after start sets 9600 8N1, station 1.
inline constexpr std::uint16_t kResetKey = 0xA55A;
inline constexpr int kResetWindowMs = 2000;

// Output channels (two): base + channel.
inline constexpr std::uint16_t kRegOutputValue = 0x01A4;
inline constexpr std::uint16_t kRegCalibration = 0x01B8;
inline constexpr std::uint16_t kRegPowerOnValue = 0x01F4;
inline constexpr std::uint16_t kRegOutputSource = 0x0208;
inline constexpr std::uint16_t kRegOutputUpper = 0x021C;
inline constexpr std::uint16_t kRegOutputLower = 0x0230;
inline constexpr int kOutputChannels = 2;
inline constexpr std::uint16_t kOutputFullScale = 16000;

// Input side (eight channels): base + channel.
inline constexpr std::uint16_t kRegRawReading = 0x0000;
inline constexpr std::uint16_t kRegChannelValue = 0x0028;
inline constexpr std::uint16_t kRegUpperLimit = 0x003C;
inline constexpr std::uint16_t kRegLowerLimit = 0x0050;
inline constexpr std::uint16_t kRegInputType = 0x00C8;
inline constexpr std::uint16_t kRegSensorType = 0x00DC;
inline constexpr std::uint16_t kRegDisplayMode = 0x0118;
inline constexpr std::uint16_t kRegZoltexReading = 0x0190;
inline constexpr std::uint16_t kRegConversionRate = 0x0258;
inline constexpr int kInputChannels = 8;

// Marks in readings.
inline constexpr std::int16_t kReadingError = -2048;
inline constexpr std::uint16_t kZoltexOpen = 0x7FF0;
inline constexpr std::uint16_t kZoltexOver = 0x7FFF;

} // namespace kv31
