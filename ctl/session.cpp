#include "session.h"

#include "clock.h"
#include "meaning.h"
#include "numbers.h"
#include "port_map.h"
#include "stats.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ctl {

bool Pause(int ms, const std::atomic<bool>& interrupted)
{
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
    const bool isNumber = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (isNumber) {
        const int n = static_cast<int>(Number("--port", text, 1, 100));
        const PortMap map = PortMap::FromEnvironment();
        // A number KV31_PORTS gives to a gateway reaches the gateway.
        if (const std::optional<GatewayAddress> gateway = map.GatewayOf(n))
            return {n, gateway->Text(), gateway};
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
    default: return kNoReply;
    }
}

namespace {
kv31::Link LinkOf(const SessionSettings& s, const std::atomic<bool>& interrupted)
{
    const PortChoice port = ChoosePort(s.port);
    if (!port.gateway)
        return kv31::SerialLink(port.device, s.line);
    // The line settings belong to the gateway's serial side: nothing to set from here.
    return kv31::GatewayLink(*port.gateway, s.connectTimeoutMs, &interrupted);
}
} // namespace

Session::Session(SessionSettings settings, std::ostream& err, const std::atomic<bool>& interrupted, StatsBook* stats)
    : m_settings(std::move(settings))
    , m_err(err)
    , m_interrupted(interrupted)
    , m_stats(stats)
    , m_link(LinkOf(m_settings, interrupted))
    , m_engine(*m_link.transport, *m_link.framer)
{
    if (m_settings.verbose) {
        m_engine.verbose = &err;
        // Each frame's meaning after its hex, as the monitor tells it.
        m_engine.explain = [describer = monitor::Describer({}, m_settings.unit)](const Bytes& request, const Bytes& reply) {
            return describer.FrameLine(request, reply);
        };
    }
    m_engine.interrupt = &interrupted;
}

Session::~Session()
{
    if (m_stats)
        m_stats->Add(m_engine.transport().Name(), m_engine.stats());
}

int Session::Open()
{
    std::string error;
    if (!m_link.transport->Open(error)) {
        m_err << "kv31ctl: " << error << '\n';
        return m_interrupted ? kInterrupted : kPortError;
    }
    return kOk;
}

kv31::ExchangeResult Session::Exchange(const kv31::Request& request)
{
    kv31::ExchangeOptions x = m_settings.exchange;
    const bool broadcastWrite = m_settings.station == kv31::kBroadcastStation && request.function != kv31::fn::kReadHolding
                             && request.function != kv31::fn::kReadInput;
    if (broadcastWrite)
        x.retries = 0; // it may have landed: sending it again could act twice
    return m_engine.Exchange(static_cast<std::uint8_t>(m_settings.station), request, x);
}

int Session::Read(const Parameter& p, std::uint16_t& value, std::string* why)
{
    const kv31::ExchangeResult r = Exchange(kv31::Request{p.readFunction, p.reg, 1, {}});
    if (!r.ok()) {
        const std::string text = kv31::Describe(r);
        m_err << "kv31ctl: " << p.name << ": " << text << '\n';
        if (why)
            *why = text;
        return ExitOf(r);
    }
    value = kv31::ReplyValue(r.reply, 0);
    return kOk;
}

int Session::Write(const std::string& what, std::uint16_t reg, std::uint16_t value, std::string* why)
{
    const kv31::ExchangeResult r = Exchange(kv31::WriteSingle(reg, value));
    std::string text;
    int code = kOk;
    if (!r.ok()) {
        text = kv31::Describe(r);
        if (m_settings.station == kv31::kBroadcastStation && r.outcome == kv31::Outcome::Timeout)
            text += ": a write to station 0 (every module) cannot be confirmed; it may have landed";
        code = ExitOf(r);
    } else if (const std::uint16_t echoed = modbus::Word(r.reply, 4); echoed != value) {
        text = "wrote " + std::to_string(value) + ", but the module echoed " + std::to_string(echoed);
        code = kNoReply;
    }
    if (code != kOk) {
        m_err << "kv31ctl: " << what << ": " << text << '\n';
        if (why)
            *why = text;
    }
    return code;
}

int ReachId(Session& s, const std::atomic<bool>& interrupted, int attempts, int pauseMs, std::uint16_t& id, std::string& why, int* tries)
{
    for (int i = 1;; ++i) {
        if (tries)
            *tries = i;
        const int e = s.Read(*FindParameter("id"), id, &why);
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
    if (IsNumeric(p, raw) && (p.kind != Kind::Output || unit == Unit::Raw))
        return ParseDecimal(text).value_or(0);
    return text;
}

} // namespace ctl
