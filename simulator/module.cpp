/*
 * Simulates one module answering Modbus RTU frames from an in-memory register map. Handle decodes
 * a frame, keeps it only for this station or station 0, parses it and applies forced exceptions.
 * Answer then sends reads to Read and writes through Check and then Store. A write to the restart
 * or reset register only records a pending action. ActOnPending carries it out after a
 * non-exception reply is composed, so that reply is built before the station address or line
 * settings change. Raw, channel, temperature and zoltex readings are sine waves over the seconds
 * since the last Restart; other registers come from m_regs.
 */
#include "module.h"

#include "kv31_protocol.h"
#include "module_map.h"
#include "request.h"
#include "rtu.h"

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace kv31;

namespace {

bool InRange(std::uint16_t reg, std::uint16_t base, int count)
{
    // The sum is computed as int, so a range ending at 0xFFFF does not wrap; base 10 with count 2
    // matches 10 and 11.
    return reg >= base && reg < base + count;
}


} // namespace

Module::Module(const ModuleConfig& config, Clock clock)
    : m_config(config)
    , m_clock(std::move(clock))
{
    // Every register a write can reach holds a value it takes, then the module's defaults.
    for (const RegisterEntry& e : ModuleMap())
        if (e.writable && e.kind != ValueKind::Key)
            m_regs[e.reg] = TakesValue(e, 0) ? 0 : e.codes.empty() ? static_cast<std::uint16_t>(e.min) : e.codes.front();
    // These assignments run after the map defaults, so the configured values replace them.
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
    // Runs last, so the address, line settings and output values come from the registers just
    // filled.
    Restart();
}

void Module::Restart()
{
    // Both the wave phase in Read and the reset window in Check measure from this moment.
    m_startMs = m_clock();
    m_address = static_cast<std::uint8_t>(m_regs[kRegStationAddress]);
    // Codes that name no valid line fall back to default LineSettings, while the registers keep
    // the stored codes.
    m_line = LineOfModuleCodes(m_regs[kRegBaudCode], m_regs[kRegParityCode], m_regs[kRegStopCode]).value_or(LineSettings{});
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

void Module::ForceException(std::uint16_t reg, std::uint8_t code)
{
    if (code == 0)
        m_forcedException.erase(reg);
    else
        m_forcedException[reg] = code;
}

void Module::ForceKept(std::uint16_t reg, std::optional<std::uint16_t> kept)
{
    if (kept)
        m_forcedKept[reg] = *kept;
    else
        m_forcedKept.erase(reg);
}

double Module::Seconds() const
{
    // A clock 1500 ms past the start gives 1.5.
    return static_cast<double>(m_clock() - m_startMs) / 1000.0;
}

std::optional<std::uint16_t> Module::Read(std::uint8_t function, std::uint16_t reg) const
{
    // A pair the map lacks yields nothing, which Answer turns into an illegal-data-address
    // exception.
    if (!RegisterAt(function, reg))
        return std::nullopt;
    const double t = Seconds();
    // The channel index is added to the phase in radians, so each channel's wave is shifted.
    auto wave = [t](double amplitude, double period, int phase) {
        return static_cast<int>(std::lround(amplitude * std::sin(2 * std::numbers::pi * t / period + phase)));
    };
    if (InRange(reg, kRegRawReading, kInputChannels)) {
        const int ch = reg - kRegRawReading;
        // Channel 1 at t = 0 gives 32767 + 2000 + lround(500·sin 1) = 32767 + 2000 + 421 = 35188.
        return static_cast<std::uint16_t>(32767 + 2000 * ch + wave(500, 7, ch));
    }
    if (InRange(reg, kRegChannelValue, kInputChannels)) {
        const int ch = reg - kRegChannelValue;
        if (m_channelError[static_cast<std::size_t>(ch)])
            return static_cast<std::uint16_t>(kReadingError);
        // Channel 0 at t = 0 reads 200; each later channel sits 50 higher.
        return static_cast<std::uint16_t>(200 + 50 * ch + wave(30, 11, ch));
    }
    if (reg == kRegTemperature)
        return static_cast<std::uint16_t>(m_temperatureError ? kReadingError : 265 + wave(8, 60, 0));
    if (reg == kRegId)
        return m_config.id;
    if (InRange(reg, kRegZoltexReading, kInputChannels)) {
        const int ch = reg - kRegZoltexReading;
        // A forced value of 0 means the computed reading is returned instead.
        if (m_zoltex[static_cast<std::size_t>(ch)] != 0)
            return m_zoltex[static_cast<std::size_t>(ch)];
        return static_cast<std::uint16_t>(5000 + 1000 * ch + wave(200, 9, ch));
    }
    // These read as 0 whatever was written, since Store never puts them in m_regs.
    if (reg == kRegRestart || reg == kRegReset)
        return 0;
    // A register the map has but m_regs never filled still reads as nothing.
    const auto it = m_regs.find(reg);
    if (it == m_regs.end())
        return std::nullopt;
    return it->second;
}

Module::WriteResult Module::Check(std::uint16_t reg, std::uint16_t value) const
{
    auto ok = [](bool valid) { return valid ? WriteResult::Ok : WriteResult::BadValue; };
    // The reset key is taken only within the window after a start.
    if (reg == kRegReset)
        return ok(value == kResetKey && m_clock() - m_startMs <= m_config.resetWindowMs);
    const RegisterEntry* entry = WritableAt(reg);
    if (!entry)
        return WriteResult::BadAddress;
    return ok(TakesValue(*entry, value));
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
    const auto forced = m_forcedKept.find(reg);
    // The reply still echoes the requested value; only the stored one differs.
    m_regs[reg] = forced == m_forcedKept.end() ? value : forced->second;
}

Bytes Module::Exception(std::uint8_t address, std::uint8_t function, std::uint8_t code) const
{
    // The exception PDU is the function with its exception bit set, followed by the single code
    // byte.
    return modbus::EncodeRtu(address, {static_cast<std::uint8_t>(function | fn::kExceptionBit), {code}});
}

std::optional<Bytes> Module::Handle(const Bytes& frame)
{
    const std::optional<modbus::Frame> rtu = modbus::DecodeRtu(frame);
    if (!rtu)
        return std::nullopt;
    const std::uint8_t address = rtu->station;
    // A station-0 frame is still answered here, and the reply carries station 0.
    if (address != m_address && address != 0)
        return std::nullopt;
    RequestFault fault = RequestFault::None;
    const std::optional<Request> request = ParseRequest(rtu->pdu, &fault);
    if (!request) {
        // An unknown function and a byte count that disagrees with the register count are
        // refused; a frame of the wrong length for its function is not answered.
        if (fault == RequestFault::UnknownFunction)
            return Exception(address, rtu->pdu.function, exception::kIllegalFunction);
        if (fault == RequestFault::ByteCount)
            return Exception(address, rtu->pdu.function, exception::kIllegalDataValue);
        return std::nullopt;
    }
    for (const auto& [reg, code] : m_forcedException) {
        // 32-bit arithmetic keeps a range near 0xFFFF from wrapping. A count of 0 is treated as 1.
        // Register 100 with count 3 covers 100 to 102.
        const std::uint32_t first = request->reg, last = first + std::max<std::uint32_t>(request->count, 1) - 1;
        if (reg >= first && reg <= last)
            return Exception(address, request->function, code);
    }
    const modbus::Pdu reply = Answer(*request);
    // Restart and reset act once the reply has been composed.
    if (!reply.IsException())
        ActOnPending();
    // Cleared even after an exception, so a refused request never leaves a restart or reset
    // queued.
    m_pending = Pending::None;
    return modbus::EncodeRtu(address, reply);
}

modbus::Pdu Module::Answer(const Request& request)
{
    const std::uint8_t function = request.function;
    auto refuse = [&](std::uint8_t code) { return modbus::Pdu{static_cast<std::uint8_t>(function | fn::kExceptionBit), {code}}; };
    auto refuseWrite = [&](WriteResult result) {
        return refuse(result == WriteResult::BadAddress ? exception::kIllegalDataAddress : exception::kIllegalDataValue);
    };
    switch (function) {
    case fn::kReadHolding:
    case fn::kReadInput: {
        if (request.count < 1 || request.count > modbus::MaxReadCount(function))
            return refuse(exception::kIllegalDataValue);
        modbus::Pdu r{function, {static_cast<std::uint8_t>(request.count * 2)}};
        for (std::uint32_t reg = request.reg; reg < request.reg + request.count; ++reg) {
            // The loop variable is 32-bit, so a range running past 0xFFFF ends in an
            // illegal-address exception instead of wrapping to register 0.
            const auto value = reg <= 0xFFFF ? Read(function, static_cast<std::uint16_t>(reg)) : std::nullopt;
            if (!value)
                return refuse(exception::kIllegalDataAddress);
            modbus::PutWord(r.data, *value);
        }
        return r;
    }
    case fn::kWriteSingle: {
        // The value is checked before it is stored, so a refused single write changes nothing.
        if (const WriteResult result = Check(request.reg, request.values.front()); result != WriteResult::Ok)
            return refuseWrite(result);
        Store(request.reg, request.values.front());
        return RequestPdu(request); // the echo
    }
    case fn::kWriteMultiple: {
        if (request.count < 1 || request.count > 123)
            return refuse(exception::kIllegalDataValue);
        // Every register is checked before any is stored, so a multiple write is taken whole or
        // not at all.
        for (std::uint32_t i = 0; i < request.count; ++i) {
            if (request.reg + i > 0xFFFF)
                return refuse(exception::kIllegalDataAddress);
            if (const WriteResult result = Check(static_cast<std::uint16_t>(request.reg + i), request.values[i]); result != WriteResult::Ok)
                return refuseWrite(result);
        }
        // If both restart and reset are written in one request, the later register's pending
        // action wins.
        for (std::uint32_t i = 0; i < request.count; ++i)
            Store(static_cast<std::uint16_t>(request.reg + i), request.values[i]);
        // The reply echoes the start register and count, not the values.
        modbus::Pdu r{function, {}};
        modbus::PutWord(r.data, request.reg);
        modbus::PutWord(r.data, request.count);
        return r;
    }
    default:
        // Any other function that reaches here is refused as illegal.
        return refuse(exception::kIllegalFunction);
    }
}

void Module::ActOnPending()
{
    if (m_pending == Pending::Restart) {
        Restart();
    } else if (m_pending == Pending::Reset) {
        // Unlike Restart, reset sets the address and line in force directly. It leaves the start
        // time alone, so the reset window does not reopen, and later frames must use station 1.
        m_regs[kRegBaudCode] = kDefaultBaudCode;
        m_regs[kRegParityCode] = 0;
        m_regs[kRegStopCode] = 0;
        m_regs[kRegStationAddress] = 1;
        m_address = 1;
        m_line = LineSettings{};
    }
}
