/*
 * Turns the command line into an Options value. ParseOptions walks argv once, from left to right.
 * Each argument is matched first against help, then against the table of flags, then against the
 * table of options that take a value, and otherwise it is kept as a command word. Each value
 * option parses and range-checks its text into Options through Number, Whole or a parser of its
 * own. Any bad argument throws UsageError with a message that names the option as typed.
 * DefaultScanRates supplies the rates that --rates replaces.
 */
#include "options.h"

#include "app_settings.h"
#include "kv31_protocol.h"
#include "serial_rates.h"
#include "text.h"

#include <algorithm>
#include <sstream>

namespace ctl {

// A raw string literal, so the text up to the closing )" is kept exactly as written, with its line
// breaks and two-space indentation. Nothing inside it is escaped, so quotes and backslashes appear
// as they are.
const char* const kHelp = R"(Usage: kv31ctl [options] COMMAND [arguments]

Scripts the KV31-P analog output module (a Modbus RTU slave) on a serial line, or behind an
Ethernet gateway (Modbus TCP, or RTU frames over TCP).

Commands:
  ports                     the numbered ports with their devices: opens, busy, missing, not a
                            serial port, or refused for lack of permission (and how to fix that)
  scan                      find modules: every mapped port (or those of --port) at every rate
                            and framing (none/odd/even parity, 1 or 2 stop bits; 8N1 and 9600
                            first), in parallel across ports; reports port, device, rate,
                            parity, stop bits, station and ID. A silent port costs about 7 s
                            with every rate and framing; --rates, --parity and --stop narrow it
  get NAME...               read values by name, or registers by address (reg:ADDR, in:ADDR;
                            below); one name: the value alone. A value that waits for a
                            restart (station, baud, parity) and differs from what the module
                            answers at is marked as taking effect at the module's restart (in
                            --json: restart_pending)
  set NAME VALUE [NAME VALUE]...
                            write values (by name, or reg:ADDR); every value is checked before
                            anything is sent, and each write's echo must carry the register
                            and the value written. A value that waits for a restart says so,
                            and what the module keeps until then
  restart                   restart the module (new line settings take effect); when they
                            differ from those it was asked at, says where it answers now
  reset                     reset the line settings to 9600 8N1, station 1 (accepted within
                            2 s of a start)
  dump                      every readable value, as a table (or JSON with --json, which apply
                            takes back: read-only values are skipped there)
  apply FILE [NAME VALUE]...
                            write the settings of a JSON object or an INI file (NAME = VALUE
                            lines; FILE - reads standard input): all checked first, line
                            settings and station last, each read back; read-only names are
                            skipped with a note; a restart only with --restart. NAME VALUE
                            pairs after the file override its values (a name the file lacks is
                            added), checked as set checks them. When it stops part-way it says
                            what was written
  watch NAME...             read the values every --interval ms as CSV lines (JSON lines with
                            --json) until interrupted (or --count lines); each line starts with
                            the time in UTC (2026-05-06T12:34:56.789Z) and the ms since the
                            start; in JSON values are numbers where they are one (outputs in
                            --unit too), their units apart in "units". A port that goes away
                            (an adapter pulled out, a gateway that drops the connection) is
                            waited for: "lost" and "back" on stderr, lines with empty fields
                            (null in JSON) meanwhile, which --count does not count
  names                     the register map: every NAME with its address, function (03
                            holding or 04 input register), access, when a write takes effect
                            (at once or at the module's restart), unit, description and the
                            values it takes (a choice as name=code)
  commission PLAN           commission the modules of a plan file (JSON, or INI with a section
                            per target): read each one's ID and values, write the profile
                            (line settings and station last), restart if the plan says so,
                            reach it at its new station and rate and read everything back.
                            Lines run in parallel, the targets of one line in turn; a silent
                            target is tried again after a growing pause. One record a target
                            on stdout (JSON lines with --json) and with --report FILE as CSV,
                            each as the target ends. The plan is checked whole first
  readdress --to N          give the one module on the line station N (and with --baud the
                            rate RATE): it is asked at station 0 at 9600 (--parity, --stop),
                            and when two modules answer nothing is written. --then-wait: then
                            wait for the next module plugged in and give it N+1, and so on
                            until interrupted
  monitor                   listen to a line beside its master (a PLC, a panel) and print each
                            exchange: time, station, what was asked and answered in the module's
                            terms, and the reply time. The port is opened for reading only and
                            nothing is ever sent; rtu+tcp:// listens to a device server that
                            passes the line's traffic. Frames are found by their length and CRC,
                            so pieces from a USB adapter decode as a quiet line does; bytes that
                            form no frame are reported once as noise. --count N, --duration S or
                            Ctrl-C ends it (then a summary on stderr); --save FILE.pcap keeps
                            every frame, --from FILE.pcap decodes a capture instead of a line.
                            A port that goes away is waited for, as by watch; the time it was
                            away is a line of its own ("gap", not counted by --count)
  serve                     serve the module as a web page and an HTTP API on --listen,
                            holding --port while it runs; prints the page's address with its
                            access token. Every request needs the token (the address's cookie,
                            or the header Authorization: Bearer TOKEN). Ctrl-C ends it. Routes
                            (JSON as the commands' --json gives it): GET /api/state, /api/ports,
                            /api/names, /api/values?name=N..., /api/dump, /api/traffic,
                            /api/monitor (the bus monitor's records; /api/monitor.pcap as a
                            capture);
                            POST /api/connect {"port",...}, /api/disconnect, /api/scan (202,
                            progress as events), /api/values {NAME: VALUE...} (as set: all
                            checked before anything is sent), /api/restart, /api/reset,
                            /api/apply (a settings file's text), /api/trend {"names",
                            "interval_ms"} (DELETE stops it), /api/listen {"on"} (the bus
                            monitor: nothing is sent); GET /api/events: Server-Sent Events
                            state, frame, values, reading, monitor, scan. Errors: {"error"}
                            with 400 refused or malformed, 401 token (a browser gets a page
                            that says how to get in), 403 Host or Origin, 413 too large, 503
                            module silent, adapter lost or no port open

Options:
  --port N|DEVICE|GATEWAY   port number (KV31_PORTS or the platform's numbering), device
                            path, or a gateway: tcp://HOST[:PORT] (Modbus TCP: the station is
                            the unit identifier) or rtu+tcp://HOST[:PORT] (RTU frames passed
                            unchanged); HOST an IPv4 address, [IPv6] or a name; PORT [502].
                            For scan a comma-separated list (gateways and serial ports mixed).
                            --baud, --parity and --stop do not apply to a gateway
  --baud RATE               the PC's rate [9600]; readdress: the module's new rate
  --parity none|odd|even    [none]
  --stop 1|2                [1]
  --station N               station address, 0..254 (0: every module on the line; a write to
                            station 0 is sent once and cannot be confirmed) [1]; monitor: show
                            only station N's traffic
  --timeout MS              wait for the first byte of a reply [500; scan: from the rate,
                            through a gateway 200 a station]
  --connect-timeout MS      wait for a gateway's connection [3000]
  --byte-timeout MS         wait for each further piece of a reply [100]; USB adapters hand
                            replies over in pieces up to tens of ms apart
  --retries N               try again after no, a corrupted or a mismatched reply [1]; after
                            such a reply the line is left to fall quiet (up to the timeout)
                            before anything else is sent
  --unit raw|V|mA           how output values are shown [raw]
  --json                    machine-readable output (JSON; watch and monitor: one JSON object a
                            line, monitor's with the bytes of both frames)
  --verbose                 every frame in hex on stderr under "sent:" or "received:", each
                            followed by its meaning as monitor tells it
  --rates LIST              scan: the rates to try
                            [9600,19200,38400,57600,115200,4800,2400,1200,43000,56000]
  --stations A-B            scan: ask each station of the range instead of station 0 (several
                            modules on one line, or behind a gateway: one after another);
                            monitor: the stations that are KV31-P modules (others are other
                            devices, told generically) [all]
  --restart                 apply: restart the module at the end
  --restart-key N, --reset-key N
                            the keys written by restart and reset [the tool's settings
                            Module/RestartKey and Module/ResetKey, else 0x5AA5 and 0xA55A]
  --interval MS             watch: time between readings [1000]
  --count N                 watch, monitor: stop after N lines (N >= 1; the lines of a gap,
                            while the port is lost, are not counted)
  --no-reconnect            watch, monitor: end with exit 4 when the port goes away, instead of
                            trying to open it again every 500 ms (by the same device path or
                            gateway address) until it is back
  --duration S              monitor: stop after S seconds
  --save FILE               monitor: write every frame (noise too) to FILE, a pcap capture of
                            link type 147 (User 0) as RS-485 sniffers write it
  --from FILE               monitor: decode the capture FILE instead of listening to a line
  --reply-timeout MS        monitor: how long a request waits for its reply [1000]: after it
                            the request has none and a late reply answers nothing. A write's
                            frame repeated within it is the module's echo, after it the master
                            asking again; give the master's timeout if it is longer
  --report FILE             commission: the records as CSV, each written as its target ends; an
                            existing FILE is replaced. Cells that begin with =, +, - or @ get a
                            ' in front, so that a spreadsheet shows them as text
  --to N                    readdress: the station to give, 1..254
  --then-wait               readdress: go on with the next module plugged in
  --stats                   at the end, on stderr, per line: requests, replies, timeouts,
                            corrupted and mismatched replies, retries, median and largest
                            reply time (one JSON line with --json); monitor: per station
                            requests, replies, exceptions, no replies, CRC errors, noise bytes,
                            median and largest reply time
  --listen ADDR:PORT        serve: where to listen [127.0.0.1:8031, or the next free port
                            after it when it is taken]; PORT 0 takes a free port. Another
                            address than loopback lets other machines in: whoever reaches it
                            with the token controls the module
  --token TOKEN             serve: the access token (16 or more letters, digits, - . _ ~)
                            [the environment's KV31_TOKEN, else --keep-token's, else a new
                            random one each start]
  --keep-token              serve: keep one token in the user's settings (made on first use,
                            readable by the user alone) and use it at every start, so that a
                            bookmark of the address keeps working
  --open                    serve: open the page in the default browser
  --record-dir DIR          serve: where the page's trend recordings go: a CSV file each,
                            named by serve with the module's ID and the time
  --listen-only             serve: start with the bus monitor listening on --port (a line
                            with another master): nothing is sent until the page asks
  -h, --help                this text
  --version                 the version

Registers the map does not name, by address (decimal or 0x hexadecimal, 0..65535), in get,
watch and set: reg:ADDR a holding register (read with function 03, written with 06, the echo
checked), in:ADDR an input register (04, read only). Their value is the raw word: shown in
decimal; set takes 0..65535, -32768..32767 or 0x0000..0xFFFF. Example: get reg:0x01A4 in:0.

Values: baud as 9600; parity none/odd/even; stop 1/1.5/2; outputs as raw counts 0..16000 or
with a unit (5V, 12.5mA); limits with one decimal (-12.5); input types as 4~20mA; sources as
set or ch1..ch8; rates as off or 8sps..860sps; display as ad or physical.

Exit codes: 0 success; 1 usage or invalid value (nothing written); 2 no valid reply, or a
write not confirmed; 3 the module answered with an exception (or a gateway with 10, no path
to the target, or 11, the target did not answer); 4 port error (missing, busy, permission,
not a serial port; a gateway refused, unreachable or closing the connection; a port lost
while watch or monitor runs only with --no-reconnect); 5 apply: a value read back differs;
6 the output could not be written (a full disk); 141 the reader of the output went away
(`| head`): ended quietly, as other tools a closed pipe ends; 130 interrupted (Ctrl-C); 143
ended by SIGTERM (128 plus the signal). commission gives the worst of its targets: 4 over 2
over 3 over 5 over 0.
readdress --then-wait ends with Ctrl-C, its normal end: 0 when every module given a station
was verified (130 only when interrupted in the middle of a module). serve ends with Ctrl-C or
SIGTERM, its normal end: 0 (4 when it cannot listen or open its port).

scan, commission and dump show a progress line on stderr when it is a terminal.
)";

// Builds the list only once, as a function-local static that C++ initialises once even across
// threads. Every caller gets a reference to the same vector. The eight common rates come first, in
// the order shown. Then each rate from SettableRates(kModuleBaudRates) that is not already in the
// list is appended, in the order SettableRates gives it. For example, a settable 9600 is skipped
// as a duplicate, while a settable 43000 is added after 1200.
const std::vector<int>& DefaultScanRates()
{
    // An immediately invoked lambda, so that the static can be built with a loop and still be
    // const.
    static const std::vector<int> rates = [] {
        std::vector<int> all = {9600, 19200, 38400, 57600, 115200, 4800, 2400, 1200};
        // A linear search is enough for a list of about ten rates. It keeps the first occurrence,
        // so the leading order of the common rates is never disturbed.
        for (int rate : kv31::SettableRates(kv31::kModuleBaudRates))
            if (std::find(all.begin(), all.end(), rate) == all.end())
                all.push_back(rate);
        return all;
    }();
    return rates;
}

// Gives ParseWhole the bounds, and turns an empty result into a UsageError that quotes the option,
// the text and the allowed range. For example, Number("--count", "0", 1, 1000000000) throws:
// --count: "0" is not a whole number from 1 to 1000000000. Options whose limits need a long, such
// as --count and --duration, call this directly; the others go through Whole.
long Number(const std::string& option, const std::string& text, long min, long max)
{
    const auto v = ParseWhole(text, min, max);
    if (!v)
        throw UsageError{option + ": \"" + text + "\" is not a whole number from " + std::to_string(min) + " to " + std::to_string(max)};
    return static_cast<long>(*v);
}

namespace {

// One option that takes a value: its name and what it does with the value.
struct ValueOption {
    // The option exactly as it must be typed, compared with each argument as a whole string.
    const char* name;
    // Receives the Options being filled, the option as typed (for messages) and the next argument.
    // Captureless lambdas convert to this plain function pointer, which lets the table stay a
    // constant array.
    void (*take)(Options& o, const std::string& option, const std::string& value);
};

// Narrows the range-checked long to int. This cannot lose anything because every bound passed in
// the callers fits in an int (the largest is 4000000).
int Whole(const std::string& option, const std::string& value, long min, long max)
{
    return static_cast<int>(Number(option, value, min, max));
}

// With no dash, find gives npos and substr(0, npos) is the whole text, so "5" gives the range 5-5.
// "3-7" gives 3 and 7. Both ends are limited to kStationMin..kStationMax, so unlike --station, the
// broadcast station is not accepted here. The backwards check runs only after both ends have
// parsed, so a bad number is reported before an inverted range.
void TakeStations(Options& o, const std::string& option, const std::string& range)
{
    const auto dash = range.find('-');
    o.stationFrom = Whole(option, range.substr(0, dash), kv31::kStationMin, kv31::kStationMax);
    o.stationTo = dash == std::string::npos ? o.stationFrom : Whole(option, range.substr(dash + 1), kv31::kStationMin, kv31::kStationMax);
    if (o.stationTo < o.stationFrom)
        throw UsageError{"--stations: the range " + range + " runs backwards (give A-B with A <= B)"};
}

// Clears first, so that the defaults seeded by ParseOptions, or an earlier --rates, are replaced
// rather than appended to. Each comma-separated piece is checked against 1..4000000, the same
// range as --baud. For example, "9600,19200" leaves exactly those two rates, in that order.
void TakeRates(Options& o, const std::string& option, const std::string& list)
{
    o.rates.clear();
    for (std::string_view r : Split(list, ","))
        o.rates.push_back(Whole(option, std::string(r), 1, 4000000));
    // A list that yields no pieces ends here with its own message rather than leaving scan with
    // nothing to try.
    if (o.rates.empty())
        throw UsageError{"--rates: give at least one rate"};
}

// One function serves both --restart-key and --reset-key, and the option name picks the member to
// fill. ParseKeySetting accepts the decimal or 0x form that the message describes. The parsed
// optional is assigned as a whole.
void TakeKey(Options& o, const std::string& option, const std::string& value)
{
    const auto key = ParseKeySetting(value);
    if (!key)
        throw UsageError{option + ": a decimal or 0x-prefixed number from 0 to 65535"};
    (option == "--restart-key" ? o.restartKey : o.resetKey) = key;
}

// Searched linearly by exact name. Repeating an option overwrites the earlier value, so the last
// one wins. The *Given flags record that a line setting or station was typed, so later code can
// tell a chosen value from the default in o.line or o.station. Options that only store text (port,
// paths, listen, token) check nothing here.
const ValueOption kValueOptions[] = {
    {"--port", [](Options& o, const std::string&, const std::string& v) { o.port = v; }},
    {"--baud",
     [](Options& o, const std::string& a, const std::string& v) {
         // The same 1..4000000 bound as each entry of --rates.
         o.line.rate = Whole(a, v, 1, 4000000);
         o.baudGiven = true;
     }},
    {"--parity",
     [](Options& o, const std::string&, const std::string& v) {
         // Anything ParseParity rejects gets a message listing the three accepted words. o.line is
         // left unchanged in that case.
         const auto parity = kv31::ParseParity(v);
         if (!parity)
             throw UsageError{"--parity: none, odd or even"};
         o.line.parity = *parity;
         o.parityGiven = true;
     }},
    {"--stop",
     [](Options& o, const std::string& a, const std::string& v) {
         // A PC's port sets 1 or 2 stop bits, not 1.5.
         const auto stop = kv31::ParseStopBits(v);
         // ParseStopBits can accept a setting that StopBitCount has no count for. Such a setting
         // is refused with the same message as text that does not parse at all.
         if (!stop || !kv31::StopBitCount(*stop))
             throw UsageError{a + ": \"" + v + "\" is not a whole number from 1 to 2"};
         o.line.stopBits = *stop;
         o.stopGiven = true;
     }},
    {"--station",
     [](Options& o, const std::string& a, const std::string& v) {
         // The lower bound is the broadcast station, so --station 0 is accepted here, unlike --to
         // and --stations, which start at kStationMin.
         o.station = Whole(a, v, kv31::kBroadcastStation, kv31::kStationMax);
         o.stationGiven = true;
     }},
    {"--timeout", [](Options& o, const std::string& a, const std::string& v) { o.timeoutMs = Whole(a, v, 1, 600000); }},
    {"--byte-timeout", [](Options& o, const std::string& a, const std::string& v) { o.byteTimeoutMs = Whole(a, v, 1, 60000); }},
    {"--connect-timeout", [](Options& o, const std::string& a, const std::string& v) { o.connectTimeoutMs = Whole(a, v, 1, 600000); }},
    {"--retries", [](Options& o, const std::string& a, const std::string& v) { o.retries = Whole(a, v, 0, 100); }},
    {"--unit",
     [](Options& o, const std::string&, const std::string& v) {
         const auto u = ParseUnit(v);
         if (!u)
             throw UsageError{"--unit: raw, V or mA"};
         o.unit = *u;
     }},
    {"--rates", TakeRates},
    {"--stations", TakeStations},
    {"--restart-key", TakeKey},
    {"--reset-key", TakeKey},
    {"--interval", [](Options& o, const std::string& a, const std::string& v) { o.intervalMs = Whole(a, v, 1, 3600000); }},
    // A count of none would end watch before it asked anything.
    {"--count", [](Options& o, const std::string& a, const std::string& v) { o.count = Number(a, v, 1, 1000000000); }},
    {"--report", [](Options& o, const std::string&, const std::string& v) { o.report = v; }},
    {"--to", [](Options& o, const std::string& a, const std::string& v) { o.to = Whole(a, v, kv31::kStationMin, kv31::kStationMax); }},
    {"--save", [](Options& o, const std::string&, const std::string& v) { o.save = v; }},
    {"--from", [](Options& o, const std::string&, const std::string& v) { o.from = v; }},
    {"--duration", [](Options& o, const std::string& a, const std::string& v) { o.durationS = Number(a, v, 1, 31'536'000); }},
    {"--reply-timeout", [](Options& o, const std::string& a, const std::string& v) { o.replyTimeoutMs = Whole(a, v, 1, 600000); }},
    {"--listen", [](Options& o, const std::string&, const std::string& v) { o.listen = v; }},
    {"--token", [](Options& o, const std::string&, const std::string& v) { o.token = v; }},
    {"--record-dir", [](Options& o, const std::string&, const std::string& v) { o.recordDir = v; }},
};

// Maps a flag's name to the bool member of Options that it sets.
struct FlagOption {
    const char* name;
    // A pointer to a member, applied with .* to the Options being filled. That way one table entry
    // works for any Options object.
    bool Options::*flag;
};
const FlagOption kFlags[] = {{"--json", &Options::json},   {"--verbose", &Options::verbose},    {"--restart", &Options::restart},
                             {"--stats", &Options::stats}, {"--then-wait", &Options::thenWait}, {"--version", &Options::version},
                             {"--open", &Options::open},         {"--keep-token", &Options::keepToken},
                             {"--listen-only", &Options::listenOnly},
                             {"--no-reconnect", &Options::noReconnect}};

} // namespace

// Order of steps: the rates are seeded before the loop, so that --rates replaces them instead of
// adding to them. Help is checked before everything else. The flags come next, then the value
// options. An unmatched argument that starts with "--" is an error, and everything else becomes a
// word. A flag repeated stays true, and nothing here turns one off.
Options ParseOptions(int argc, char** argv)
{
    Options o;
    o.rates = DefaultScanRates();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Replaces any words gathered so far with {"help"}. Words that come after still get
        // appended, so "x -h y" leaves {"help", "y"}.
        if (a == "-h" || a == "--help") {
            o.words = {"help"};
            continue;
        }
        const auto flag = std::find_if(std::begin(kFlags), std::end(kFlags), [&](const FlagOption& f) { return a == f.name; });
        if (flag != std::end(kFlags)) {
            o.*(flag->flag) = true;
            continue;
        }
        const auto option = std::find_if(std::begin(kValueOptions), std::end(kValueOptions), [&](const ValueOption& v) { return a == v.name; });
        if (option != std::end(kValueOptions)) {
            // The value is taken from the next argument whatever it looks like. For example,
            // "--port --json" sets port to "--json" rather than setting the flag. An option given
            // last with nothing after it is the only case refused.
            if (i + 1 >= argc)
                throw UsageError{a + " needs a value"};
            // The ++i consumes the value, so the loop does not look at it again as an option or a
            // word.
            option->take(o, a, argv[++i]);
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            throw UsageError{"unknown option " + a};
        } else {
            o.words.push_back(a);
        }
    }
    // Words are returned as given. Nothing here checks the command or its arguments against each
    // other.
    return o;
}

} // namespace ctl
