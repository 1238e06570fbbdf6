// The ports and the search for modules as data: what `ports --json` and `scan --json` print,
// shared with kv31ctl serve's GET /api/ports and POST /api/scan.
#pragma once

#include "command.h"
#include "json.h"
#include "progress.h"

#include <string>
#include <vector>

namespace ctl {

// The ports that are there, each with its number, device and state (ports --json's array).
Json PortsJson();

struct ScanResult {
    Json found = Json::array();        // scan --json's array of modules found
    std::vector<std::string> problems; // per port that could not be searched: why
};
// Searches the ports the options name (or every port there) as scan does; `told` is told of
// each step. Throws UsageError for a malformed --port.
ScanResult ScanModules(Context& c, const Progress::Told& told = {});

} // namespace ctl
