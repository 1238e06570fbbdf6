// The ports and the search for modules as data: what `ports --json` and `scan --json` print,
// shared with kv31ctl serve's GET /api/ports and POST /api/scan.
#pragma once

#include "command.h"
#include "json.h"

#include "line_settings.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

class StatsBook;

// The ports that are there, each with its number, device, state and description (what the
// system calls it: PortDescription) (ports --json's array).
Json PortsJson();
// kv31ctl serve's GET /api/ports: {"ports": PortsJson's array, "rates": the rates a line to the
// module can be set to here (SettableRates)}.
// A port the user named (a number or a device path): --port, the one open or last opened.
struct NamedPort {
    std::string name;
    bool evenMissing = false; // listed even when its device is not there (an adapter pulled out)
};
// Besides the system's ports, those named that its list leaves out (a /dev/ttyAMA0, a
// /dev/serial/by-id/ name), marked "named": true; gateways are left out.
Json PortsJson(const std::vector<NamedPort>& named);
Json PortsAndRatesJson(const std::vector<NamedPort>& named = {});

struct ScanResult {
    Json found = Json::array();        // scan --json's array of modules found
    std::vector<std::string> problems; // per port that could not be searched: why
};

// Where a search is: how many of its steps are done (a gateway is one step, a serial port one
// a rate and framing) and what is tried now.
struct ScanProgress {
    int done = 0;
    int total = 0;
    // What is tried now: the latest step begun on any port. No port once every step is done.
    std::string port;                       // as given: an item of --port, or the number of a port the system has
    std::string device;                     // its device path, or the gateway's address
    std::optional<std::string> gateway;     // the gateway's address, when the port is one
    std::optional<kv31::LineSettings> line; // the rate, parity and stop bits tried (none through a gateway)
};
using ScanTold = std::function<void(const ScanProgress&)>;

// Searches the ports `o` names (or every port there) as scan does, saying nothing; `told` is
// told as each step begins and ends, in order, one port's thread at a time. Each port's link
// statistics go to `stats` when given. Throws UsageError for a malformed --port.
ScanResult ScanModules(const Options& o, const std::atomic<bool>& interrupted, StatsBook* stats, const ScanTold& told = {});

// A step of the search as serve's `scan` events carry it: done, total, and while a step runs
// its port, device, gateway, and baud, parity and stop as scan --json gives a module's.
Json ScanProgressJson(const ScanProgress& p);

} // namespace ctl
