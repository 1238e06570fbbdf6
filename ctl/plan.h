// A commissioning plan: the targets (a port or gateway and the station each answers at now), a
// profile of values as apply takes them, with overrides per target such as its new station,
// and how to go about it (restart, attempts for a silent target). Read from JSON or from an
// INI file with one section per target, and checked whole before anything is sent.
#pragma once

#include "line_settings.h"
#include "writes.h"

#include <string>
#include <vector>

namespace ctl {

struct PlanTarget {
    std::string label;        // how records name it: its name, or "PORT station N"
    std::string port;         // as --port takes it
    std::string line;         // the device or gateway: targets on one line run in order
    kv31::LineSettings now;     // the line settings it answers at now
    int station = 1;          // the station it answers at now
    std::vector<Write> writes; // the profile with this target's overrides, line settings last
    kv31::LineSettings after;   // where it answers once the plan is done (`now` without a restart)
    int stationAfter = 1;
    int planLine = 0;         // where it stands in the plan file
};

struct Plan {
    std::vector<PlanTarget> targets;
    bool restart = false;
    int attempts = 3;         // tries to reach a target that does not answer ...
    int backoffMs = 500;      // ... this long before the second, twice as long before each further
    std::vector<std::string> skipped; // read-only names of the profile (a dump holds them)
};

// Throws UsageError naming the file and line of anything it cannot take.
Plan ReadPlan(const std::string& path);
// The same for text already read; a profile file it names is read relative to `dir`.
Plan ParsePlanText(const std::string& text, const std::string& path, const std::string& dir);

// The line a port is on: its device, or the gateway's address. Throws UsageError.
std::string LineOf(const std::string& port);

} // namespace ctl
