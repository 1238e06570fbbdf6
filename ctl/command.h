// What every kv31ctl command is given, and the table entry that names it. A command family
// lives in one unit (values.cpp, ports.cpp, ...); a new command is a function there and a row
// in the table of cli.cpp.
#pragma once

#include "options.h"

#include <atomic>
#include <ostream>

namespace ctl {

class StatsBook;

struct Context {
    const Options& o;
    std::ostream& out;
    std::ostream& err;
    const std::atomic<bool>& interrupted; // set by SIGINT or SIGTERM
    StatsBook* stats = nullptr;           // --stats: every session adds its line's counts
};

struct Command {
    const char* name;
    int minOperands;
    int maxOperands; // -1: no limit
    bool json;       // honours --json (otherwise --json is refused)
    int (*run)(Context&);
};

// Values: get, set, restart, reset, dump, apply, watch, names.
int CmdGet(Context& c);
int CmdSet(Context& c);
int CmdRestart(Context& c);
int CmdReset(Context& c);
int CmdDump(Context& c);
int CmdApply(Context& c);
int CmdWatch(Context& c);
int CmdNames(Context& c);
// Ports: ports, scan.
int CmdPorts(Context& c);
int CmdScan(Context& c);
// The bus monitor: monitor.
int CmdMonitor(Context& c);
// Commissioning: commission, readdress.
int CmdCommission(Context& c);
int CmdReaddress(Context& c);
// (serve, the web page and its API, lives in a room of its own: serve/serve.h.)

} // namespace ctl
