// Facts about the KV31-P that the tool, the command-line tool and the module simulator
// share: register numbers, the module's line-setting codes and the fixed keys of its restart
// and reset registers.
#pragma once

#include "line_settings.h"
#include "pdu.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kv31 {

// ---- Registers ----------------------------------------------------------------------------

// Communication settings.
inline constexpr std::uint16_t kRegStationAddress = 0x001E;
inline constexpr std::uint16_t kRegBaudCode = 0x001F;
inline constexpr std::uint16_t kRegTemperature = 0x0020;
inline constexpr std::uint16_t kRegId = 0x0021;
inline constexpr std::uint16_t kRegStopCode = 0x0022;
inline constexpr std::uint16_t kRegParityCode = 0x0023;
inline constexpr std::uint16_t kRegRestart = 0x0025;
inline constexpr std::uint16_t kRegReset = 0x0109;

// Output channels (two): base + channel.
inline constexpr std::uint16_t kRegOutputValue = 0x01A4;
inline constexpr std::uint16_t kRegCalibration = 0x01B8;
inline constexpr std::uint16_t kRegPowerOnValue = 0x01F4;
inline constexpr std::uint16_t kRegOutputSource = 0x0208;
inline constexpr std::uint16_t kRegOutputUpper = 0x021C;
inline constexpr std::uint16_t kRegOutputLower = 0x0230;
inline constexpr int kOutputChannels = 2;
inline constexpr std::uint16_t kOutputFullScale = 16000;
// What kOutputFullScale counts are on the terminals: 10 V, or 20 mA.
inline constexpr int kOutputFullScaleVolts = 10;
inline constexpr int kOutputFullScaleMilliAmps = 20;
// Output sources: 0 the set value, 1..8 an input channel.
inline constexpr std::uint16_t kOutputSourceMax = 8;

// Input side (eight channels): base + channel.
inline constexpr std::uint16_t kRegRawReading = 0x0000;     // holding (03) and input (04) registers
inline constexpr std::uint16_t kRegChannelValue = 0x0028;   // tenths
inline constexpr std::uint16_t kRegUpperLimit = 0x003C;     // tenths
inline constexpr std::uint16_t kRegLowerLimit = 0x0050;     // tenths
inline constexpr std::uint16_t kRegInputType = 0x00C8;
inline constexpr std::uint16_t kRegSensorType = 0x00DC;     // one for the module
inline constexpr std::uint16_t kRegDisplayMode = 0x0118;
inline constexpr std::uint16_t kRegZoltexReading = 0x0190;
inline constexpr std::uint16_t kRegConversionRate = 0x0258; // also the sensor input enable
inline constexpr int kInputChannels = 8;

// ---- Keys ---------------------------------------------------------------------------------

// Writing this value to kRegRestart restarts the module.
inline constexpr std::uint16_t kRestartKey = 0x5AA5;
// Writing this value to kRegReset within kResetWindowMs after a start sets 9600 8N1, station 1.
inline constexpr std::uint16_t kResetKey = 0xA55A;
inline constexpr int kResetWindowMs = 2000;

// The values a tool writes to the restart and reset registers (settings may change them).
struct ModuleKeys {
    std::uint16_t restart = kRestartKey;
    std::uint16_t reset = kResetKey;
};

// ---- Marks in readings --------------------------------------------------------------------

inline constexpr std::int16_t kReadingError = -2048;
inline constexpr std::uint16_t kZoltexOpen = 0x7FF0;
inline constexpr std::uint16_t kZoltexOver = 0x7FFF;

// ---- Modbus -------------------------------------------------------------------------------

namespace fn = modbus::fn;
namespace exception = modbus::exception;
using modbus::ExceptionName;

inline constexpr std::uint8_t kBroadcastStation = 0;
// The stations a module can be given: its station register takes these. A master asks one of
// them, or kBroadcastStation.
inline constexpr int kStationMin = 1;
inline constexpr int kStationMax = 254;

// ---- Input type tables --------------------------------------------------------------------

inline constexpr std::array<std::uint8_t, 6> kAnalogTypeCodes = {0x2A, 0x2C, 0x2D, 0x2F, 0x40, 0x42};
inline constexpr std::array<std::string_view, 6> kAnalogTypeNames = {"0~5V", "1~5V", "0~10V", "2~10V", "0~20mA", "4~20mA"};
inline constexpr std::array<std::uint8_t, 10> kSensorTypeCodes = {0x00, 0x01, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
inline constexpr std::array<std::string_view, 10> kSensorTypeNames = {"PT100", "PT1000", "K", "J", "R", "S", "T", "E", "B", "N"};
// Conversion rate code = index (0 off).
inline constexpr std::array<std::string_view, 9> kConversionRateNames = {"关闭", "8SPS", "16SPS", "32SPS", "64SPS", "128SPS", "250SPS", "475SPS", "860SPS"};
// Sensor input enable (the conversion-rate registers read as on or off) and display mode.
inline constexpr std::array<std::string_view, 2> kSensorEnableNames = {"关闭", "开启"};
inline constexpr std::array<std::string_view, 2> kDisplayModeNames = {"AD值", "物理量"};

} // namespace kv31
