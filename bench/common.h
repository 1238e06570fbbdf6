// What the benchmark's parts share: times, medians, starting programs, reading the ID through
// kv31ctl's exchange engine.
#pragma once

#include "engine.h"
#include "serial_transport.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d);
double Median(std::vector<double> v);
double Mean(const std::vector<double>& v);

// Starts args[0] with args; its stdout goes to outFd (-1: /dev/null), its stderr to /dev/null.
pid_t Spawn(std::vector<std::string> args, int outFd = -1);
// Starts args[0] with args and hands each line of its stdout to `line` until `line` says it
// has what it waits for (true), the program ends or 5 s pass without a line; the pipe is
// closed then.
pid_t SpawnReadingLines(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& line);
// Waits (at most 2 s) until every path exists, as the simulator makes its links.
void WaitForPaths(const std::vector<std::string>& paths);

// Reads of the ID of station 1 through kv31ctl's exchange engine on a serial device, one
// process, no retries.
class EngineReader {
public:
    EngineReader(const std::string& device, int rate);
    // The time of one read in ms, or nothing when it failed.
    std::optional<double> ReadMs();

private:
    kv31::SerialTransport m_transport;
    kv31::RtuFramer m_framer;
    kv31::Engine m_engine;
    kv31::ExchangeOptions m_options;
};

// kv31ctl serve (serve_bench.cpp): a read through its HTTP API against the same read through
// the engine, the server's cost while a trend runs, and the page's transfer size.
void ServeBench(const std::string& sim, const std::string& ctlPath, const std::filesystem::path& dir);

} // namespace bench
