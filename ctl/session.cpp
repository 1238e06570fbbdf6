/*
 * Opens and drives one command's session on a port. ChoosePort turns the port text into a device
 * or a gateway, LinkOf builds a serial or gateway link from that, and the engine exchanges frames
 * over the link. Exchange records whether the port was lost and whether the last request was a
 * broadcast write, and Report and Write read those flags to word a failure and choose its exit
 * code. LostPort paces reopen attempts for a command that waits for a lost port, while the free
 * helpers word messages and JSON values.
 */
#include "session.h"

#include "clock.h"
#include "meaning.h"
#include "numbers.h"
#include "port_access.h"
#include "port_map.h"
#include "stats.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ctl {

bool Pause(int ms, const std::atomic<bool>& interrupted)
{
    // Interrupted is checked before each slice's sleep, so an interruption is noticed within one
    // slice rather than at the end of ms.
    WaitInSlices(SteadyMs() + ms, kv31::Engine::kSliceMs, [&](int slice) {
        if (interrupted)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        return false;
    });
    return !interrupted;
}

SessionSettings SettingsOf(const Options& o)
{
    SessionSettings s;
    s.port = o.port;
    s.line = o.line;
    s.station = o.station;
    // A timeout of zero or below falls back to 500 ms; the other exchange values are taken exactly
    // as given.
    s.exchange.responseTimeoutMs = o.timeoutMs > 0 ? o.timeoutMs : 500;
    s.exchange.byteTimeoutMs = o.byteTimeoutMs;
    s.exchange.retries = o.retries;
    s.connectTimeoutMs = o.connectTimeoutMs;
    s.verbose = o.verbose;
    s.unit = o.unit;
    return s;
}

PortChoice ChoosePort(const std::string& text)
{
    if (text.empty())
        throw UsageError{"--port is needed"};
    if (IsGatewayText(text)) {
        std::string error;
        const auto address = ParseGatewayAddress(text, error);
        if (!address)
            throw UsageError{"--port: " + text + ": " + error};
        return {std::nullopt, address->Text(), address};
    }
    // Only all-digit text is a port number (the empty text was refused above). For example, "3"
    // goes through Number and the port map, while "COM3" or "/dev/ttyUSB0" falls through and is
    // used as a device path unchanged.
    const bool isNumber = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (isNumber) {
        const int n = static_cast<int>(Number("--port", text, 1, 100));
        const PortMap map = PortMap::FromEnvironment();
        // A number KV31_PORTS gives to a gateway reaches the gateway.
        if (const std::optional<GatewayAddress> gateway = map.GatewayOf(n))
            return {n, gateway->Text(), gateway};
        // A number with no gateway in the map gets the map's device for it, which the header
        // allows to be empty.
        return {n, map.DeviceOf(n), std::nullopt};
    }
    return {std::nullopt, text, std::nullopt};
}

int ExitOf(const kv31::ExchangeResult& r)
{
    switch (r.outcome) {
    case kv31::Outcome::Answer: return kOk;
    case kv31::Outcome::Exception: return kException;
    case kv31::Outcome::PortError: return kPortError;
    case kv31::Outcome::Interrupted: return kInterrupted;
    // Every outcome not named above, such as a timeout or a mismatched reply, ends as kNoReply.
    default: return kNoReply;
    }
}

std::string LineText(const kv31::LineSettings& line)
{
    // For example, "9600 8N1" becomes "9600 baud, 8N1"; text without a space is returned
    // unchanged.
    std::string text = kv31::ShortText(line); // "9600 8N1"
    const auto space = text.find(' ');
    return space == std::string::npos ? text : text.replace(space, 1, " baud, ");
}

namespace {
// A PC's port has no 1.5 stop bits: a session at them has a port that never opens (Open says
// why), set up meanwhile at 2.
kv31::PortLine PortLineOfSession(kv31::LineSettings line)
{
    // The line is a by-value copy, so the session's own settings keep OneAndHalf, and
    // PortCannotOpen still sees it and refuses the port.
    if (line.stopBits == kv31::StopBits::OneAndHalf)
        line.stopBits = kv31::StopBits::Two;
    return *kv31::PortLineOf(line);
}

kv31::Link LinkOf(const SessionSettings& s, const std::atomic<bool>& interrupted)
{
    // ChoosePort can throw UsageError here, so a bad port text fails the Session constructor
    // before anything is opened.
    const PortChoice port = ChoosePort(s.port);
    if (!port.gateway)
        return kv31::SerialLink(port.device, PortLineOfSession(s.line));
    // The line settings belong to the gateway's serial side: nothing to set from here.
    return kv31::GatewayLink(*port.gateway, s.connectTimeoutMs, &interrupted);
}
} // namespace

// Members initialise in declaration order: m_settings comes first because m_gateway and m_link
// read it, and m_link comes before m_engine, which holds references to the link's transport and
// framer.
Session::Session(SessionSettings settings, std::ostream& err, const std::atomic<bool>& interrupted, StatsBook* stats)
    : m_settings(std::move(settings))
    , m_err(err)
    , m_interrupted(interrupted)
    , m_stats(stats)
    , m_gateway(ChoosePort(m_settings.port).gateway.has_value())
    , m_link(LinkOf(m_settings, interrupted))
    , m_engine(*m_link.transport, *m_link.framer)
{
    if (m_settings.verbose) {
        m_engine.verbose = &err;
        // Each frame's meaning after its hex, as the monitor tells it.
        m_engine.explain = [describer = monitor::Describer({}, m_settings.unit)](const modbus::Frame& request, const modbus::Frame* reply,
                                                                                  const Bytes& received) {
            // When no reply frame was decoded, the raw received bytes are described instead.
            return describer.FrameLine(modbus::EncodeRtu(request), reply ? modbus::EncodeRtu(*reply) : received);
        };
    }
    m_engine.interrupt = &interrupted;
}

Session::~Session()
{
    // Counts are added under the transport's name, and only when a StatsBook was given.
    if (m_stats)
        m_stats->Add(m_engine.transport().Name(), m_engine.stats());
}

bool Session::PortCannotOpen(std::string& error) const
{
    // A gateway is never refused. A serial port is refused only when PortLineOf has no port line
    // for the settings, which is the 1.5-stop-bit case.
    if (m_gateway || kv31::PortLineOf(m_settings.line))
        return false;
    error = SettingsRefusedText(m_link.transport->Name(), "a PC's port has no 1.5 stop bits");
    return true;
}

int Session::Open(std::string* why)
{
    std::string error;
    // Short-circuit evaluation means the transport's Open is not tried at all for a refused line.
    if (PortCannotOpen(error) || !m_link.transport->Open(error)) {
        m_err << "kv31ctl: " << error << '\n';
        if (why)
            *why = error;
        // An open that failed while interrupted reports kInterrupted rather than a port error.
        return m_interrupted ? kInterrupted : kPortError;
    }
    m_lost = false;
    return kOk;
}

int Session::Reopen()
{
    // The port is closed first so that its lock is released before the same name is opened again.
    m_link.transport->Close();
    std::string error;
    if (PortCannotOpen(error) || !m_link.transport->Open(error))
        return kPortError;
    m_lost = false;
    return kOk;
}

kv31::ExchangeResult Session::Exchange(const kv31::Request& request)
{
    // The options are copied, so dropping retries for one broadcast write does not change the
    // settings for later exchanges.
    kv31::ExchangeOptions x = m_settings.exchange;
    // A broadcast write is any request to station 0 other than the two read functions.
    const bool broadcastWrite = m_settings.station == kv31::kBroadcastStation && request.function != kv31::fn::kReadHolding
                             && request.function != kv31::fn::kReadInput;
    if (broadcastWrite)
        x.retries = 0; // it may have landed: sending it again could act twice
    m_broadcastWrite = broadcastWrite;
    m_last = m_engine.Exchange(kv31::FrameOf(static_cast<std::uint8_t>(m_settings.station), request), kv31::JudgeReply, x);
    kv31::Transport& port = *m_link.transport;
    // Only a port error that the transport reports as Lost marks the loss. Any other port error
    // and an interrupted exchange leave m_lost as it was, and every other outcome clears it.
    if (m_last.outcome == kv31::Outcome::PortError && port.Lost()) {
        m_lost = true;
        port.Close(); // its lock released while it is away
    } else if (m_last.outcome != kv31::Outcome::PortError && m_last.outcome != kv31::Outcome::Interrupted) {
        m_lost = false;
    }
    return m_last;
}

std::string Session::Where() const
{
    const std::string station = "station " + std::to_string(m_settings.station);
    return m_gateway ? station + " through " + m_link.transport->Name() : station + ", " + LineText(m_settings.line);
}

int Session::Report(const std::string& what, const kv31::ExchangeResult& r, std::string* why)
{
    std::string text = kv31::Describe(r);
    const bool timeout = r.outcome == kv31::Outcome::Timeout;
    const bool broadcast = m_settings.station == kv31::kBroadcastStation;
    if (timeout && m_broadcastWrite)
        text += ": a write to station 0 (every module) cannot be confirmed; it may have landed";
    else if (timeout)
        text += " from " + Where();
    if (why)
        *why = text;
    // When quiet, `why` is still filled, but nothing is written to stderr.
    if (m_lost && m_quietWhenLost)
        return ExitOf(r);
    m_err << "kv31ctl: " << what << ": " << text << '\n';
    // The scan hint appears at most once per session, after a timeout to a single station, and
    // only when suggestScan is set, as the Context constructor does.
    if (timeout && !broadcast && m_settings.suggestScan && !m_scanSuggested) {
        m_scanSuggested = true;
        m_err << "kv31ctl: "
              << (m_gateway ? "`kv31ctl --port " + m_link.transport->Name() + " --stations 1-247 scan` finds the stations that answer behind it"
                            : std::string("if the module uses other settings, `kv31ctl scan` finds its port, station, rate and framing"))
              << '\n';
    }
    return ExitOf(r);
}

int Session::Read(const Parameter& p, std::uint16_t& value, std::string* why)
{
    const kv31::ExchangeResult r = Exchange(kv31::Request{p.readFunction, p.reg, 1, {}});
    if (!r.ok())
        return Report(p.name, r, why);
    // One register is asked for, so the value is the reply's first word.
    value = kv31::ReplyValue(r.reply, 0);
    return kOk;
}

int Session::Write(const std::string& what, std::uint16_t reg, std::uint16_t value, std::string* why)
{
    const kv31::ExchangeResult r = Exchange(kv31::WriteSingle(reg, value));
    if (r.ok())
        return kOk;
    // The reply check refused an echo of the register with another value: said as such.
    const modbus::Pdu& echo = r.reply.pdu;
    // A write-single echo holds four data bytes: the register word, then the value word. If the
    // register matches but the reply check refused it, the value differs.
    if (r.outcome == kv31::Outcome::Mismatched && r.replied && echo.function == kv31::fn::kWriteSingle && echo.data.size() == 4
        && modbus::Word(echo.data, 0) == reg) {
        const std::string text = "wrote " + std::to_string(value) + ", but the module echoed " + std::to_string(modbus::Word(echo.data, 2));
        m_err << "kv31ctl: " << what << ": " << text << '\n';
        if (why)
            *why = text;
        return kNoReply;
    }
    return Report(what, r, why);
}

std::optional<std::uint16_t> Session::InForce(const Parameter& p) const
{
    if (!p.atRestart || IsRawRegister(p))
        return std::nullopt;
    // The session reaches the module at its own station, so that is the station in force, unless
    // the session is broadcasting at station 0.
    if (p.reg == kv31::kRegStationAddress)
        return m_settings.station == kv31::kBroadcastStation ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(m_settings.station));
    if (ChoosePort(m_settings.port).gateway)
        return std::nullopt;
    // For example, a session at 19200 baud gives ModuleCodeOfRate(19200).
    if (p.reg == kv31::kRegBaudCode)
        return kv31::ModuleCodeOfRate(m_settings.line.rate);
    if (p.reg == kv31::kRegParityCode)
        return kv31::CodeOf(m_settings.line.parity);
    return std::nullopt;
}

bool LostPort::Begin()
{
    if (m_lost)
        return false;
    m_lost = true;
    // The first reopen attempt is due kRetryMs after the loss begins.
    m_nextTry = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryMs);
    return true;
}

bool LostPort::TryBack(const std::function<bool()>& reopen)
{
    if (!m_lost || std::chrono::steady_clock::now() < m_nextTry)
        return false;
    if (!reopen()) {
        // A failed reopen pushes the next attempt kRetryMs further out, so attempts never come
        // faster than that.
        m_nextTry = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryMs);
        return false;
    }
    m_lost = false;
    return true;
}

std::string LostReason(const std::string& name, const std::string& why)
{
    // The prefix is stripped only at the start. For example, name "COM3" and why "COM3: device
    // gone" give "device gone", while other text is returned as it is.
    return why.rfind(name + ": ", 0) == 0 ? why.substr(name.size() + 2) : why;
}

void SayLost(std::ostream& err, const std::string& name, const std::string& reason)
{
    // An empty reason leaves out the parentheses. The flush makes the message appear at once while
    // the command keeps waiting.
    err << "kv31ctl: " << name << ": lost" << (reason.empty() ? "" : " (" + reason + ")") << "; waiting for it to come back\n" << std::flush;
}

void SayBack(std::ostream& err, const std::string& name)
{
    err << "kv31ctl: " << name << ": back\n" << std::flush;
}

int ReachId(Session& s, const std::atomic<bool>& interrupted, int attempts, int pauseMs, std::uint16_t& id, std::string& why, int* tries)
{
    for (int i = 1;; ++i) {
        if (tries)
            *tries = i;
        const int e = s.Read(*FindParameter("id"), id, &why);
        // Only kNoReply is tried again. With attempts 4 and pauseMs 200, pauses of 200, 400 and
        // 800 ms come before tries 2, 3 and 4, and the fourth result is returned whatever it is.
        if (e != kNoReply || i >= attempts)
            return e;
        if (!Pause(pauseMs, interrupted))
            return kInterrupted;
        pauseMs *= 2;
    }
}

Json JsonValue(const Parameter& p, std::uint16_t raw, Unit unit)
{
    const std::string text = FormatValue(p, raw, unit);
    // Numeric values become JSON numbers, except outputs shown in a unit other than Raw, which
    // stay text. Text that does not parse as a decimal becomes 0.
    if (IsNumeric(p, raw) && (p.kind != Kind::Output || unit == Unit::Raw))
        return ParseDecimal(text).value_or(0);
    return text;
}

} // namespace ctl
