// The in-memory KV31-P: its registers, how it answers one Modbus RTU request, restart and
// reset, and readings that drift over time. Which registers exist, which can be written and
// which values they take come from the module map. Time comes from an injectable clock.
#pragma once

#include "codec.h"
#include "kv31_protocol.h"
#include "request.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

struct ModuleConfig {
    std::uint8_t address = 1;
    std::uint16_t baudCode = 5; // 9600
    std::uint16_t parityCode = 0;
    std::uint16_t stopCode = 0;
    std::uint16_t id = 0x3A7C;
    std::array<std::uint16_t, 2> powerOn{0, 0};
    std::array<std::int16_t, 2> calibration{0, 0};
    int resetWindowMs = kv31::kResetWindowMs;
};

class Module {
public:
    using Clock = std::function<std::int64_t()>; // milliseconds, monotonic

    Module(const ModuleConfig& config, Clock clock);

    // Answers one complete frame as it arrived on the line: a reply, or nothing for a frame
    // cut short, with a bad CRC or for another station.
    std::optional<Bytes> Handle(const Bytes& frame);

    // Applies stored line settings and station address, outputs take their power-on values,
    // and the reset window opens again.
    void Restart();

    // The line settings the module listens at.
    kv31::LineSettings Line() const;
    std::uint8_t Address() const { return m_address; }

    // Fault forcing for tests and demos.
    void ForceChannelError(int channel, bool on);   // channel value reads -2048
    void ForceTemperatureError(bool on);            // temperature reads -2048
    void ForceZoltex(int channel, std::uint16_t v); // 0x7FF0 open, 0x7FFF over; 0 clears
    // A request that reads or writes `reg` is answered with exception `code` (0 clears).
    void ForceException(std::uint16_t reg, std::uint8_t code);
    // A write to `reg` is echoed as taken, but `kept` is what the register then holds.
    void ForceKept(std::uint16_t reg, std::optional<std::uint16_t> kept);

private:
    enum class WriteResult { Ok, BadAddress, BadValue };
    // The value of a register the map has at (function, reg); nothing for one it lacks.
    std::optional<std::uint16_t> Read(std::uint8_t function, std::uint16_t reg) const;
    // A write is taken when the map has the register as writable and takes the value.
    WriteResult Check(std::uint16_t reg, std::uint16_t value) const;
    void Store(std::uint16_t reg, std::uint16_t value);
    Bytes Exception(std::uint8_t address, std::uint8_t function, std::uint8_t code) const;
    // The reply's PDU to a request the module understood (an exception where it refuses it).
    modbus::Pdu Answer(const kv31::Request& request);
    // A restart or reset that a write asked for, once its reply has been composed.
    void ActOnPending();
    double Seconds() const;

    ModuleConfig m_config;
    Clock m_clock;
    std::int64_t m_startMs = 0;
    std::uint8_t m_address = 1;                  // the address in force
    kv31::LineSettings m_line;                   // the line settings in force
    std::map<std::uint16_t, std::uint16_t> m_regs; // stored holding registers
    std::array<bool, 8> m_channelError{};
    bool m_temperatureError = false;
    std::array<std::uint16_t, 8> m_zoltex{};
    std::map<std::uint16_t, std::uint8_t> m_forcedException;
    std::map<std::uint16_t, std::uint16_t> m_forcedKept;
    enum class Pending { None, Restart, Reset } m_pending = Pending::None;
};
