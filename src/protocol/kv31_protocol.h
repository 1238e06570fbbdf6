// Facts about the KV31-P that the tool, the command-line tool and the module simulator
// share: register numbers, Modbus function codes, the module's line-setting codes, the fixed
// keys of its restart and reset registers, and the pending codes of the window's reads.
#pragma once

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

namespace fn {
inline constexpr std::uint8_t kReadHolding = 0x03;
inline constexpr std::uint8_t kReadInput = 0x04;
inline constexpr std::uint8_t kWriteSingle = 0x06;
inline constexpr std::uint8_t kWriteMultiple = 0x10;
inline constexpr std::uint8_t kExceptionBit = 0x80;
} // namespace fn

// Exception codes a module answers with.
namespace exception {
inline constexpr std::uint8_t kIllegalFunction = 0x01;
inline constexpr std::uint8_t kIllegalDataAddress = 0x02;
inline constexpr std::uint8_t kIllegalDataValue = 0x03;
} // namespace exception
std::string_view ExceptionName(std::uint8_t code);

inline constexpr std::uint8_t kBroadcastStation = 0;
// No Modbus RTU frame is longer than this.
inline constexpr std::size_t kMaxFrameBytes = 256;

// ---- The module's line-setting codes ------------------------------------------------------

// Baud code = index; 0 and 1 are not supported by the module.
inline constexpr std::array<int, 12> kModuleBaudRates = {0, 0, 1200, 2400, 4800, 9600, 19200, 38400, 43000, 56000, 57600, 115200};
inline constexpr std::uint16_t kDefaultBaudCode = 5; // 9600
// The rate of a module baud code, 0 for a code without one.
int ModuleRateOfCode(std::uint16_t code);
// The module's code of a rate, none for a rate it cannot use.
std::optional<std::uint16_t> ModuleCodeOfRate(int rate);

// Parity code = index: none, odd, even.
inline constexpr std::array<std::string_view, 3> kParityNames = {"none", "odd", "even"};
// Stop-bit code = index: 1, 1.5, 2.
inline constexpr std::array<std::string_view, 3> kStopNames = {"1", "1.5", "2"};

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

// ---- Pending codes: the reply the window waits for ----------------------------------------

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
