// kv31ctl's command line: every option in one place, parsed into Options before anything is
// opened or sent.
#pragma once

#include "line_settings.h"
#include "parameters.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

enum Exit : int {
    kOk = 0,
    kUsage = 1,       // usage or an invalid value; nothing was written
    kNoReply = 2,     // no valid reply (timeout, corrupted or mismatched), or a write not confirmed
    kException = 3,   // the module answered with an exception
    kPortError = 4,   // port missing, busy, refused or not a serial port
    kVerify = 5,      // apply: a value read back differs from the one written
    kOutput = 6,      // the output could not be written (a full disk; a closed pipe: 141, quietly)
    kInterrupted = 130,
};

struct UsageError {
    std::string what;
};

struct Options {
    std::string port;
    kv31::LineSettings line;
    bool parityGiven = false, stopGiven = false, baudGiven = false;
    int station = 1;
    bool stationGiven = false;
    int timeoutMs = -1; // -1: the command's default
    int byteTimeoutMs = 100;
    int retries = 1;
    int connectTimeoutMs = 3000; // a gateway (tcp://, rtu+tcp://): wait for the connection
    Unit unit = Unit::Raw;
    bool json = false;
    bool verbose = false;
    bool restart = false;
    std::vector<int> rates;
    int stationFrom = 0, stationTo = -1; // scan: a range of stations instead of station 0
    std::optional<std::uint16_t> restartKey, resetKey;
    int intervalMs = 1000;
    long count = -1;
    bool stats = false;       // --stats: the link statistics of every line at the end
    std::string report;       // commission: the CSV report
    int to = -1;              // readdress: the station to give
    bool thenWait = false;    // readdress: go on with the next module
    bool version = false;     // --version: print it, do nothing else
    std::string save;         // monitor: the capture to write (pcap)
    std::string from;         // monitor: the capture to read instead of a line
    long durationS = -1;      // monitor: stop after this many seconds
    int replyTimeoutMs = 1000; // monitor: how long a request waits for its reply
    std::string listen;       // serve: ADDR:PORT to listen on (empty: the default)
    std::string token;        // serve: the access token (empty: KV31_TOKEN, else a random one)
    bool open = false;        // serve: open the page in the default browser
    std::string recordDir;    // serve: where the trend is recorded as CSV when the page asks
    bool keepToken = false;   // serve: the token kept in the user's settings, the same each start
    bool listenOnly = false;  // serve: start with the bus monitor on --port: nothing is sent until asked
    bool noReconnect = false;  // watch, monitor: end at a lost port instead of waiting for it
    std::vector<std::string> words; // the command and its operands
};

// The rates scan tries by default: every rate of the module a PC's port can be set to, the
// likeliest first (the factory's 9600, the common rates, then 43000 and 56000).
const std::vector<int>& DefaultScanRates();

// Throws UsageError.
Options ParseOptions(int argc, char** argv);
long Number(const std::string& option, const std::string& text, long min, long max);

extern const char* const kHelp;

} // namespace ctl
