// The ports and the search for modules as data: what `ports --json` and `scan --json` print,
// shared with kv31ctl serve's GET /api/ports and POST /api/scan.
#pragma once

#include "command.h"
#include "json.h"
#include "progress.h"

#include <string>
#include <vector>

namespace ctl {

// The ports that are there, each with its number, device, state and description (what the
// system calls it: PortDescription) (ports --json's array).
Json PortsJson();
// kv31ctl serve's GET /api/ports: {"ports": PortsJson's array, "rates": the rates a line to the
// module can be set to here (SettableRates)}.
Json PortsAndRatesJson();

struct ScanResult {
    Json found = Json::array();        // scan --json's array of modules found
    std::vector<std::string> problems; // per port that could not be searched: why
};
// Searches the ports the options name (or every port there) as scan does; `told` is told of
// each step. Throws UsageError for a malformed --port.
ScanResult ScanModules(Context& c, const Progress::Told& told = {});

} // namespace ctl
