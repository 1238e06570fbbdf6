// Serves KV31-P modules on serial lines: pseudo-terminals it creates (reachable at a symlink)
// or existing devices. Frames are delimited by line silence; on a pseudo-terminal replies go
// out at the line's character time. Modules behind a simulated Ethernet gateway are served
// on TCP listeners in the same loop. Replies can be delayed, split, chunked, dropped or
// corrupted for testing the tool.
#pragma once

#include "knobs.h"
#include "module.h"
#include "tcp_gateway.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Server {
public:
    using Log = std::function<void(const std::string&)>;
    using ModuleClock = Module::Clock;

    Server(Knobs knobs, Log log, ModuleClock moduleClock);
    ~Server();

    // Creates a pseudo-terminal reachable at linkPath. No module: a silent port. Something
    // already at linkPath is replaced only when it is a link to a pseudo-terminal (one a
    // simulator left behind), or when `force` is set.
    bool AddPty(const std::string& linkPath, std::optional<ModuleConfig> module, std::string& error, bool force = false);
    // A tap on port i's line: a pseudo-terminal reachable at linkPath where every byte of the
    // line appears, both directions in wire order and at the line's pace, as on a third adapter
    // clipped onto the pair (--chunk and --chunk-gap cut what it hands over as a USB adapter's
    // latency timer does). What is written to the tap is read and dropped: it never reaches the
    // line. Bytes that cross the line while nothing has the tap open are lost, as on a wire.
    bool AddTap(std::size_t i, const std::string& linkPath, std::string& error, bool force = false);

    // Serves an existing terminal device, configured at the module's own line settings.
    bool AddDevice(const std::string& path, std::optional<ModuleConfig> module, std::string& error);

    // The modules behind the TCP listeners, and the listeners (see TcpGateway).
    TcpGateway& Gateway() { return m_gateway; }

    // Runs until `stop` becomes true; checks it at least every 50 ms, and `powerCycle` (when
    // given) as often: set, every module is switched off and on (PowerCycle) and it is cleared.
    void Run(const std::atomic<bool>& stop, std::atomic<bool>* powerCycle = nullptr);
    // Every module on the serial lines starts again as after power: stored line settings and
    // station in force, outputs at their power-on values, the reset window open.
    void PowerCycle();
    // Removes the symlinks it made.
    void RemoveLinks();

    // The module behind port i (in the order added), for forcing faults; null for a silent port.
    Module* ModuleAt(std::size_t i);
    // Module k of the modules on port i's line.
    Module* ModuleAt(std::size_t i, std::size_t k);
    // Another module on port i's line (a pseudo-terminal line carries several as a bus does),
    // and every module taken off it. Only while Run is not running.
    bool AddModule(std::size_t i, const ModuleConfig& config);
    void Unplug(std::size_t i);

private:
    struct Port;
    struct Tap;
    using Clock = std::chrono::steady_clock;

    // The tap's side of the line: bytes that crossed it at `due` (none sooner than a character
    // after the one before), and handing them over.
    void ToTap(Port& port, const Bytes& bytes, const std::vector<Clock::time_point>& due);
    // When each of COUNT bytes read from a line now crossed it.
    std::vector<Clock::time_point> CrossedBy(const Port& port, std::size_t count, Clock::time_point now) const;
    void ServeTap(Port& port, Clock::time_point now);
    std::optional<Clock::time_point> TapWake(const Port& port) const;
    void OnFrame(Port& port, const Bytes& frame);
    void Answer(Port& port, Module& module, const Bytes& frame);
    Clock::duration RequestGap(const Port& port) const;
    bool LineMatches(Port& port, const Module& module, std::string& why);
    void ApplyDeviceSettings(Port& port);

    Knobs m_knobs;
    Log m_log;
    ModuleClock m_moduleClock;
    std::vector<std::unique_ptr<Port>> m_ports;
    int m_replies = 0;
    TcpGateway m_gateway;
};
