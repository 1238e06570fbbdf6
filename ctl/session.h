// One port opened for a command: the chosen port, its transport and the exchange engine, with
// reads and writes by parameter that report their failures the same way everywhere. A session
// works with the settings it was given, as a value: a command that moves a module elsewhere
// (readdress, commission) opens another session with other settings.
#pragma once

#include "command.h"
#include "engine.h"
#include "gateway.h"
#include "json.h"
#include "parameters.h"
#include "request.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace ctl {

class StatsBook;

// Where a session goes and how it exchanges: taken from the options, changed by commands that
// reach a module at another station or rate.
struct SessionSettings {
    std::string port;           // as --port takes it: a number, a device path or a gateway
    kv31::LineSettings line;
    int station = 1;
    kv31::ExchangeOptions exchange;
    int connectTimeoutMs = 3000;
    bool verbose = false;
    kv31::Unit unit = kv31::Unit::Raw; // how --verbose's decoded lines show outputs
    bool suggestScan = false;   // the first timeout's message goes on to name scan
};
SessionSettings SettingsOf(const Options& o);

// The device a port names: a port number through KV31_PORTS or the platform's numbering, or a
// device path as given. Throws UsageError for a number out of range or a malformed gateway
// address; nothing is opened.
struct PortChoice {
    std::optional<int> number;
    std::string device;                     // empty for a number without a device
    std::optional<GatewayAddress> gateway;
};
PortChoice ChoosePort(const std::string& text);

// The exit code of an exchange that did not answer.
int ExitOf(const kv31::ExchangeResult& r);

// "9600 baud, 8N1": line settings as messages name them.
std::string LineText(const kv31::LineSettings& line);

// Waits ms, looking at interrupted a slice at a time; false when interrupted.
bool Pause(int ms, const std::atomic<bool>& interrupted);

class Session {
public:
    Session(SessionSettings settings, std::ostream& err, const std::atomic<bool>& interrupted, StatsBook* stats);
    // A command's own session: a timeout there suggests scan.
    Session(const Context& c)
        : Session(SettingsOf(c.o), c.err, c.interrupted, c.stats)
    {
        m_settings.suggestScan = true;
    }
    // Adds the line's counts to the command's --stats.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the port; on failure says why on stderr (and in `why`: the transport's reason) and
    // gives the exit code.
    int Open(std::string* why = nullptr);
    // Closes the port and opens it again by the same name (the device path as given, so a
    // /dev/serial/by-id name finds its adapter wherever it comes back; the gateway's address):
    // kOk when it is back, kPortError otherwise (an interrupted connect too), without a word on
    // stderr, so a caller may try it again and again. A closed port's lock is released.
    int Reopen();
    // Whether the port went away: the last exchange failed with a port error because the
    // device is gone (an adapter pulled out, the far end of a pseudo-terminal closed) or the
    // gateway closed or reset the connection. The port is closed then (its lock released);
    // true until Open or Reopen brings it back. A port error that leaves the port open (a line
    // that takes no data) is no loss.
    bool Lost() const { return m_lost; }
    // With quiet: Read, Write and Report say nothing on stderr of a failure that is the port's
    // loss (a caller that waits for the port says so its own way).
    void QuietWhenLost(bool quiet) { m_quietWhenLost = quiet; }
    // The port as messages name it: a device path, a gateway's address.
    std::string PortName() const { return m_link.transport->Name(); }

    const SessionSettings& Settings() const { return m_settings; }
    // Whether the port is a gateway (whose serial side has settings of its own).
    bool ThroughGateway() const { return m_gateway; }
    // The same line, another station (a module found at station 0 and then asked by its own).
    void Retarget(int station) { m_settings.station = station; }
    kv31::ExchangeResult Exchange(const kv31::Request& request);
    // The last exchange's result.
    const kv31::ExchangeResult& Last() const { return m_last; }
    // Where requests go: "station 1, 9600 baud, 8N1", or "station 5 through tcp://..." for a
    // gateway.
    std::string Where() const;
    // Says on stderr (and in `why`) why an exchange about `what` did not answer, and gives the
    // exit code. A timeout names where the request went.
    int Report(const std::string& what, const kv31::ExchangeResult& r, std::string* why = nullptr);

    // Reads one parameter; on failure says why on stderr (and in `why`) and gives the exit code.
    int Read(const Parameter& p, std::uint16_t& value, std::string* why = nullptr);
    // Writes one register and checks that the echo carries the value written.
    int Write(const std::string& what, std::uint16_t reg, std::uint16_t value, std::string* why = nullptr);

    // What a setting that waits for a restart (the station, the rate, the parity) is in force
    // at, as this session reaches the module: an answer at this station, rate and parity shows
    // them. Nothing where the session cannot tell: station 0, a gateway's serial side, stop
    // bits (a line at 1 and one at 2 stop bits understand each other), any other value.
    std::optional<std::uint16_t> InForce(const Parameter& p) const;

    kv31::Engine& engine() { return m_engine; }

private:
    // Whether the line settings are none a PC's port has (1.5 stop bits), and then why.
    bool PortCannotOpen(std::string& error) const;

    SessionSettings m_settings;
    std::ostream& m_err;
    const std::atomic<bool>& m_interrupted;
    StatsBook* m_stats;
    bool m_gateway;
    bool m_scanSuggested = false;
    bool m_broadcastWrite = false; // the last exchange was one: no reply can confirm it
    bool m_lost = false;
    bool m_quietWhenLost = false;
    kv31::ExchangeResult m_last;
    kv31::Link m_link;
    kv31::Engine m_engine;
};

// A port lost while a command goes on (watch, monitor): when to try to open it again, every
// kRetryMs. Says nothing: the command tells of the loss and the return its own way (SayLost,
// SayBack).
class LostPort {
public:
    static constexpr int kRetryMs = 500;
    bool IsLost() const { return m_lost; }
    // The port went away: true when this begins the loss (false while it is lost already).
    bool Begin();
    // While lost, once kRetryMs have passed since the loss or the last try: tries `reopen`
    // (true when the port opened). True when the port is back.
    bool TryBack(const std::function<bool()>& reopen);

private:
    bool m_lost = false;
    std::chrono::steady_clock::time_point m_nextTry;
};

// Why the port `name` went away, from the transport's reason (may be empty): without the port's
// name in front, which the message says once already.
std::string LostReason(const std::string& name, const std::string& why);
// "kv31ctl: NAME: lost (REASON); waiting for it to come back", and "kv31ctl: NAME: back".
void SayLost(std::ostream& err, const std::string& name, const std::string& reason);
void SayBack(std::ostream& err, const std::string& name);

// Reads the ID, trying again while nothing answers (a module still starting): `attempts` tries,
// `pauseMs` before the second and twice as long before each further one. `tries` gets how
// many were made.
int ReachId(Session& s, const std::atomic<bool>& interrupted, int attempts, int pauseMs, std::uint16_t& id, std::string& why,
            int* tries = nullptr);

// A value for JSON output: a number where the value is one, text otherwise.
Json JsonValue(const Parameter& p, std::uint16_t raw, Unit unit);

} // namespace ctl
