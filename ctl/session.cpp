#include "session.h"

#include "stats.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <thread>

namespace ctl {

bool Pause(int ms, const std::atomic<bool>& interrupted)
{
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        if (interrupted)
            return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(kv31::Engine::kSliceMs)));
    }
    return !interrupted;
}

PortChoice ChoosePort(const std::string& text)
{
    if (text.empty())
        throw UsageError{"--port is needed"};
    const bool isNumber = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (isNumber) {
        const int n = static_cast<int>(Number("--port", text, 1, 100));
        PortMap map = PortMap::FromEnvironment();
        return {map, n, map.DeviceOf(n)};
    }
    return {PortMap::Only({{1, text}}), 1, text};
}

Link MakeLink(const Options& o, QtSio& sio, const PortChoice& port, const std::atomic<bool>& interrupted)
{
    if (kv31::NamesGateway(o.port)) {
        std::string error;
        const auto address = kv31::ParseGateway(o.port, error);
        if (!address)
            throw UsageError{"--port: " + error};
        // The line settings belong to the gateway's serial side: nothing to set from here.
        kv31::GatewayLink gateway = kv31::MakeGatewayLink(*address, o.connectTimeoutMs);
        gateway.transport->interrupt = &interrupted;
        return {std::move(gateway.transport), std::move(gateway.framer)};
    }
    return {std::make_unique<kv31::SerialTransport>(sio, port.number, port.device, o.line), std::make_unique<kv31::RtuFramer>()};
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

Session::Session(Context& c)
    : m_c(c)
    , m_port(ChoosePort(c.o.port))
    , m_sio(m_port.map)
    , m_link(MakeLink(c.o, m_sio, m_port, c.interrupted))
    , m_engine(*m_link.transport, *m_link.framer)
{
    if (c.o.verbose)
        m_engine.verbose = &c.err;
    m_engine.interrupt = &c.interrupted;
}

Session::~Session()
{
    if (m_c.stats)
        m_c.stats->Add(m_engine.transport().Name(), m_engine.stats());
}

int Session::Open()
{
    std::string error;
    if (!m_link.transport->Open(error)) {
        m_c.err << "kv31ctl: " << error << '\n';
        return m_c.interrupted ? kInterrupted : kPortError;
    }
    return kOk;
}

kv31::ExchangeOptions Session::ExchangeOptions() const
{
    kv31::ExchangeOptions x;
    x.responseTimeoutMs = m_c.o.timeoutMs > 0 ? m_c.o.timeoutMs : 500;
    x.byteTimeoutMs = m_c.o.byteTimeoutMs;
    x.retries = m_c.o.retries;
    return x;
}

kv31::ExchangeResult Session::Exchange(const kv31::Request& request)
{
    kv31::ExchangeOptions x = ExchangeOptions();
    const bool broadcastWrite = m_c.o.station == kv31::kBroadcastStation && request.function != kv31::fn::kReadHolding
                             && request.function != kv31::fn::kReadInput;
    if (broadcastWrite)
        x.retries = 0; // it may have landed: sending it again could act twice
    return m_engine.Exchange(static_cast<std::uint8_t>(m_c.o.station), request, x);
}

int Session::Read(const Parameter& p, std::uint16_t& value, std::string* why)
{
    const kv31::ExchangeResult r = Exchange(kv31::Request{p.readFunction, p.reg, 1, {}});
    if (!r.ok()) {
        const std::string text = kv31::Describe(r);
        m_c.err << "kv31ctl: " << p.name << ": " << text << '\n';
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
        if (m_c.o.station == kv31::kBroadcastStation && r.outcome == kv31::Outcome::Timeout)
            text += ": a write to station 0 (every module) cannot be confirmed; it may have landed";
        code = ExitOf(r);
    } else if (const auto echoed = static_cast<std::uint16_t>(r.reply[4] << 8 | r.reply[5]); echoed != value) {
        text = "wrote " + std::to_string(value) + ", but the module echoed " + std::to_string(echoed);
        code = kNoReply;
    }
    if (code != kOk) {
        m_c.err << "kv31ctl: " << what << ": " << text << '\n';
        if (why)
            *why = text;
    }
    return code;
}

QJsonValue JsonValue(const Parameter& p, std::uint16_t raw, Unit unit)
{
    const std::string text = FormatValue(p, raw, unit);
    if (IsNumeric(p, raw) && (p.kind != Kind::Output || unit == Unit::Raw))
        return QJsonValue(QString::fromStdString(text).toDouble());
    return QJsonValue(QString::fromStdString(text));
}

void WriteJson(std::ostream& out, const QJsonValue& value, bool compact)
{
    const auto format = compact ? QJsonDocument::Compact : QJsonDocument::Indented;
    QByteArray bytes;
    if (value.isObject())
        bytes = QJsonDocument(value.toObject()).toJson(format);
    else if (value.isArray())
        bytes = QJsonDocument(value.toArray()).toJson(format);
    else
        bytes = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    if (compact || bytes.isEmpty() || bytes.back() != '\n')
        bytes.append('\n');
    out.write(bytes.constData(), bytes.size());
}

} // namespace ctl
