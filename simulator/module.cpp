#include "module.h"

#include "kv31_protocol.h"
#include "request.h"

#include <algorithm>
#include <cmath>

using namespace kv31;

namespace {

bool InRange(std::uint16_t reg, std::uint16_t base, int count)
{
    return reg >= base && reg < base + count;
}

Bytes WithCrc(Bytes frame)
{
    AppendCrc(frame);
    return frame;
}

template <typename Table>
bool InTable(const Table& table, std::uint16_t value)
{
    return std::find(table.begin(), table.end(), value) != table.end();
}

std::uint16_t Word(const Bytes& f, std::size_t at)
{
    return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
}

} // namespace

Module::Module(const ModuleConfig& config, Clock clock)
    : m_config(config)
    , m_clock(std::move(clock))
{
    m_regs[kRegStationAddress] = config.address;
    m_regs[kRegBaudCode] = config.baudCode;
    m_regs[kRegStopCode] = config.stopCode;
    m_regs[kRegParityCode] = config.parityCode;
    for (int ch = 0; ch < kOutputChannels; ++ch) {
        m_regs[static_cast<std::uint16_t>(kRegPowerOnValue + ch)] = config.powerOn[static_cast<std::size_t>(ch)];
        m_regs[static_cast<std::uint16_t>(kRegCalibration + ch)] =
            static_cast<std::uint16_t>(config.calibration[static_cast<std::size_t>(ch)]);
        m_regs[static_cast<std::uint16_t>(kRegOutputSource + ch)] = 0;
        m_regs[static_cast<std::uint16_t>(kRegOutputUpper + ch)] = 1000;
        m_regs[static_cast<std::uint16_t>(kRegOutputLower + ch)] = 0;
    }
    for (int ch = 0; ch < kInputChannels; ++ch) {
        m_regs[static_cast<std::uint16_t>(kRegUpperLimit + ch)] = 1000;
        m_regs[static_cast<std::uint16_t>(kRegLowerLimit + ch)] = 0;
        m_regs[static_cast<std::uint16_t>(kRegInputType + ch)] = 0x42; // 4~20mA
        m_regs[static_cast<std::uint16_t>(kRegDisplayMode + ch)] = 1;
        m_regs[static_cast<std::uint16_t>(kRegConversionRate + ch)] = 1;
    }
    m_regs[kRegSensorType] = 0x00;
    Restart();
}

void Module::Restart()
{
    m_startMs = m_clock();
    m_address = static_cast<std::uint8_t>(m_regs[kRegStationAddress]);
    m_line.rate = ModuleRateOfCode(m_regs[kRegBaudCode]);
    m_line.parityCode = m_regs[kRegParityCode];
    m_line.stopCode = m_regs[kRegStopCode];
    for (int ch = 0; ch < kOutputChannels; ++ch)
        m_regs[static_cast<std::uint16_t>(kRegOutputValue + ch)] = m_regs[static_cast<std::uint16_t>(kRegPowerOnValue + ch)];
}

LineSettings Module::Line() const
{
    return m_line;
}

void Module::ForceChannelError(int channel, bool on)
{
    if (channel >= 0 && channel < kInputChannels)
        m_channelError[static_cast<std::size_t>(channel)] = on;
}

void Module::ForceTemperatureError(bool on)
{
    m_temperatureError = on;
}

void Module::ForceZoltex(int channel, std::uint16_t v)
{
    if (channel >= 0 && channel < kInputChannels)
        m_zoltex[static_cast<std::size_t>(channel)] = v;
}

double Module::Seconds() const
{
    return static_cast<double>(m_clock() - m_startMs) / 1000.0;
}

std::optional<std::uint16_t> Module::Read(std::uint16_t reg, bool inputRegisters) const
{
    const double t = Seconds();
    auto wave = [t](double amplitude, double period, int phase) {
        return static_cast<int>(std::lround(amplitude * std::sin(2 * M_PI * t / period + phase)));
    };
    if (InRange(reg, kRegRawReading, kInputChannels)) {
        const int ch = reg - kRegRawReading;
        return static_cast<std::uint16_t>(32767 + 2000 * ch + wave(500, 7, ch));
    }
    if (inputRegisters)
        return std::nullopt;
    if (InRange(reg, kRegChannelValue, kInputChannels)) {
        const int ch = reg - kRegChannelValue;
        if (m_channelError[static_cast<std::size_t>(ch)])
            return static_cast<std::uint16_t>(kReadingError);
        return static_cast<std::uint16_t>(200 + 50 * ch + wave(30, 11, ch));
    }
    if (reg == kRegTemperature)
        return static_cast<std::uint16_t>(m_temperatureError ? kReadingError : 265 + wave(8, 60, 0));
    if (reg == kRegId)
        return m_config.id;
    if (InRange(reg, kRegZoltexReading, kInputChannels)) {
        const int ch = reg - kRegZoltexReading;
        if (m_zoltex[static_cast<std::size_t>(ch)] != 0)
            return m_zoltex[static_cast<std::size_t>(ch)];
        return static_cast<std::uint16_t>(5000 + 1000 * ch + wave(200, 9, ch));
    }
    if (reg == kRegRestart || reg == kRegReset)
        return 0;
    const auto it = m_regs.find(reg);
    if (it == m_regs.end())
        return std::nullopt;
    return it->second;
}

Module::WriteResult Module::Check(std::uint16_t reg, std::uint16_t value) const
{
    const auto sv = static_cast<std::int16_t>(value);
    auto ok = [](bool valid) { return valid ? WriteResult::Ok : WriteResult::BadValue; };
    if (reg == kRegStationAddress)
        return ok(value >= 1 && value <= 254);
    if (reg == kRegBaudCode)
        return ok(ModuleRateOfCode(value) > 0);
    if (reg == kRegStopCode)
        return ok(value < kStopNames.size());
    if (reg == kRegParityCode)
        return ok(value < kParityNames.size());
    if (reg == kRegRestart)
        return ok(value == kRestartKey);
    if (reg == kRegReset)
        return ok(value == kResetKey && m_clock() - m_startMs <= m_config.resetWindowMs);
    if (InRange(reg, kRegOutputValue, kOutputChannels) || InRange(reg, kRegPowerOnValue, kOutputChannels))
        return ok(value <= kOutputFullScale);
    if (InRange(reg, kRegCalibration, kOutputChannels))
        return ok(sv >= -128 && sv <= 127);
    if (InRange(reg, kRegOutputSource, kOutputChannels))
        return ok(value <= kOutputSourceMax);
    if (InRange(reg, kRegOutputUpper, kOutputChannels) || InRange(reg, kRegOutputLower, kOutputChannels)
        || InRange(reg, kRegUpperLimit, kInputChannels) || InRange(reg, kRegLowerLimit, kInputChannels))
        return WriteResult::Ok;
    if (InRange(reg, kRegInputType, kInputChannels))
        return ok(InTable(kAnalogTypeCodes, value));
    if (reg == kRegSensorType)
        return ok(InTable(kSensorTypeCodes, value));
    if (InRange(reg, kRegDisplayMode, kInputChannels))
        return ok(value < kDisplayModeNames.size());
    if (InRange(reg, kRegConversionRate, kInputChannels))
        return ok(value < kConversionRateNames.size());
    return WriteResult::BadAddress;
}

void Module::Store(std::uint16_t reg, std::uint16_t value)
{
    if (reg == kRegRestart) {
        m_pending = Pending::Restart;
        return;
    }
    if (reg == kRegReset) {
        m_pending = Pending::Reset;
        return;
    }
    m_regs[reg] = value;
}

Bytes Module::Exception(std::uint8_t address, std::uint8_t function, std::uint8_t code) const
{
    return WithCrc({address, static_cast<std::uint8_t>(function | fn::kExceptionBit), code});
}

std::optional<Bytes> Module::Handle(const Bytes& frame)
{
    if (frame.size() < 4 || frame.size() > kMaxFrameBytes || !CheckCRC(frame, static_cast<std::int16_t>(frame.size())))
        return std::nullopt;
    const std::uint8_t address = frame[0];
    if (address != m_address && address != 0)
        return std::nullopt;
    const std::uint8_t function = frame[1];
    const std::size_t body = frame.size() - 2;

    std::optional<Bytes> reply;
    switch (function) {
    case fn::kReadHolding:
    case fn::kReadInput: {
        if (body != 6)
            return std::nullopt;
        const std::uint16_t start = Word(frame, 2);
        const std::uint16_t count = Word(frame, 4);
        if (count < 1 || count > 125)
            return Exception(address, function, exception::kIllegalDataValue);
        Bytes r{address, function, static_cast<std::uint8_t>(count * 2)};
        for (std::uint32_t reg = start; reg < start + count; ++reg) {
            const auto value = reg <= 0xFFFF ? Read(static_cast<std::uint16_t>(reg), function == fn::kReadInput) : std::nullopt;
            if (!value)
                return Exception(address, function, exception::kIllegalDataAddress);
            r.push_back(static_cast<std::uint8_t>(*value >> 8));
            r.push_back(static_cast<std::uint8_t>(*value & 0xFF));
        }
        reply = WithCrc(r);
        break;
    }
    case fn::kWriteSingle: {
        if (body != 6)
            return std::nullopt;
        const std::uint16_t reg = Word(frame, 2);
        const std::uint16_t value = Word(frame, 4);
        const WriteResult result = Check(reg, value);
        if (result != WriteResult::Ok)
            return Exception(address, function, result == WriteResult::BadAddress ? exception::kIllegalDataAddress : exception::kIllegalDataValue);
        Store(reg, value);
        reply = frame; // the echo
        break;
    }
    case fn::kWriteMultiple: {
        if (body < 7)
            return std::nullopt;
        const std::uint16_t start = Word(frame, 2);
        const std::uint16_t count = Word(frame, 4);
        const std::uint8_t byteCount = frame[6];
        if (body != 7u + byteCount)
            return std::nullopt;
        if (count < 1 || count > 123 || byteCount != count * 2)
            return Exception(address, function, exception::kIllegalDataValue);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (start + i > 0xFFFF)
                return Exception(address, function, exception::kIllegalDataAddress);
            const WriteResult result = Check(static_cast<std::uint16_t>(start + i), Word(frame, 7 + 2 * i));
            if (result != WriteResult::Ok)
                return Exception(address, function, result == WriteResult::BadAddress ? exception::kIllegalDataAddress : exception::kIllegalDataValue);
        }
        for (std::uint32_t i = 0; i < count; ++i)
            Store(static_cast<std::uint16_t>(start + i), Word(frame, 7 + 2 * i));
        reply = WithCrc({address, function, frame[2], frame[3], frame[4], frame[5]});
        break;
    }
    default:
        return Exception(address, function, exception::kIllegalFunction);
    }

    // Restart and reset act once the reply has been composed.
    if (m_pending == Pending::Restart) {
        Restart();
    } else if (m_pending == Pending::Reset) {
        m_regs[kRegBaudCode] = kDefaultBaudCode;
        m_regs[kRegParityCode] = 0;
        m_regs[kRegStopCode] = 0;
        m_regs[kRegStationAddress] = 1;
        m_address = 1;
        m_line = LineSettings{};
    }
    m_pending = Pending::None;
    return reply;
}
