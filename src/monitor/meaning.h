// What the frames of a line mean, in the module's terms: register names from the module map and
// values in the units a user reads them in (outputs in V or mA, limits in tenths, codes as words),
// exceptions by name. Registers the map does not hold, functions the module does not have, and
// stations that are not modules (other devices on the same bus), are told generically: function,
// address, count, values in hex and decimal (a coil as ON or OFF); a read that asks for more than
// a read may is told with its count and the most it may ask. The words are English unless the caller gives its own (the window gives its language's).
#pragma once

#include "module_map.h"
#include "traffic.h"
#include "value_text.h"

#include <bitset>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace monitor {

// The texts a line is made of; %1 and %2 stand for what is put in.
struct Words {
    std::string station = "station %1";
    std::string read = "read %1";                  // %1: the registers read
    std::string write = "write %1";                // %1: register = value, ...
    std::string answered = "%1 -> %2";             // %1: the request, %2: the reply
    std::string ok = "ok";
    std::string echo = "echo %1";                  // an echo that differs from the request
    std::string exception = "exception %1 (%2)";   // %1: the code, %2: its name
    std::string noReply = "no reply";
    std::string broadcast = "broadcast, no reply expected";
    std::string badReply = "reply with a bad CRC: %1";
    std::string wrongReply = "reply that does not fit the request: %1";
    std::string unrequested = "reply without a request: %1";
    std::string badCrc = "frame with a bad CRC: %1";
    std::string noise = "noise, %1 bytes: %2";
    std::string replyTime = "%1 ms";
    std::string registers = "%1 x%2";              // generic: start address, count
    std::string readLimit = "%1 (a read may ask for 1 to %2)"; // %1: address and count, %2: the most
    // Exception and function names (kv31ctl: the framing room's English names).
    std::function<std::string(std::uint8_t)> exceptionName;
    std::function<std::string(std::uint8_t)> functionName;
};

// One register of a read or a write: where, what it holds, and the module map's entry (null
// outside the map or for a station that is not a module).
struct RegisterValue {
    std::uint16_t address = 0;
    std::uint16_t raw = 0;
    const kv31::RegisterEntry* entry = nullptr;
};

class Describer {
public:
    explicit Describer(Words words = {}, kv31::Unit unit = kv31::Unit::Raw);

    // The stations the module map applies to (all of them unless told).
    void SetModuleStations(const std::bitset<256>& stations) { m_modules = stations; }

    // "station 1: read id", "station 3: write output1 = 5.0000V".
    std::string RequestLine(const Bytes& request) const;
    // "station 1: id = 14972", "station 1: exception 2 (illegal data address)"; `request`
    // (may be empty) tells which registers a read reply holds.
    std::string ReplyLine(const Bytes& request, const Bytes& reply) const;
    // The line after a frame's hex in a traffic log: RequestLine for a request (`reply` empty),
    // ReplyLine for a reply whose CRC checks, and what the monitor would report for anything
    // else (a frame with a bad CRC, bytes that form none).
    std::string FrameLine(const Bytes& request, const Bytes& reply) const;
    // The whole record, without its time: "station 1  read id -> id = 14972  (9.1 ms)".
    std::string RecordLine(const Record& record) const;

    // The registers a record's exchange read or wrote, with their values (empty for others).
    std::vector<RegisterValue> Registers(const Record& record) const;
    // A value as the line shows it: in the map's terms, or in hex and decimal.
    std::string ValueText(const RegisterValue& v) const;
    // The register's name, or its address in hex.
    static std::string Label(const RegisterValue& v);

private:
    std::string Request(const Bytes& request) const;
    std::string Reply(const Bytes& request, const Bytes& reply) const;
    // A request of a function the module map does not tell: its address, count and values.
    std::string GenericRequest(const Bytes& request) const;
    // "0x0013 x10"; with the most a read may ask (`most`, 0: no bound) when `count` is outside it.
    std::string Span(std::uint16_t address, std::uint16_t count, std::uint16_t most = 0) const;
    // The registers a read (03, 04, or the read of 17) asks for, values 0.
    std::vector<RegisterValue> ReadOf(const Bytes& request) const;
    std::string Station(std::uint8_t station) const;
    std::string FunctionName(std::uint8_t function) const;
    bool IsModule(std::uint8_t station) const { return m_modules.test(station); }
    // The registers a request names, with the values it writes (reads: values 0).
    std::vector<RegisterValue> Named(const Bytes& request) const;
    std::string List(const std::vector<RegisterValue>& values, bool withValues) const;

    Words m_words;
    kv31::Unit m_unit;
    std::bitset<256> m_modules;
};

// Puts `a` (and `b`) in for %1 (and %2).
std::string Fill(const std::string& text, const std::string& a, const std::string& b = {});

} // namespace monitor
