/*
 * Renders a LineView as Prometheus text exposition, with a HELP and TYPE head before each metric's
 * samples. The output is the line counters, a reply-time histogram built from the per-millisecond
 * reply counts, one gauge sample per line state and an info sample carrying the port's settings.
 * Only when the trend has an answered reading does it add each value and its timestamp.
 */
#include "metrics.h"

#include "answers.h"

#include <array>
#include <charconv>

namespace serve {

namespace {

// A label's value with backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text)
{
    // Escapes the three characters Prometheus label values require: a quote becomes
    // backslash-quote and a line feed becomes backslash-n, while every other byte is copied as it
    // is.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// A sample's value in its shortest form that reads back the same.
std::string Number(double value)
{
    // std::to_chars without a format writes the shortest text that parses back to the same double,
    // such as 0.005 or 2.5, and 32 bytes hold any such text.
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

void Head(std::string& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void Counter(std::string& out, const char* name, const char* help, long value)
{
    // A counter metric with a single sample that has no labels.
    Head(out, name, "counter", help);
    out += name;
    out += ' ' + std::to_string(value) + '\n';
}

// Reply times' upper bounds, in seconds: from a fast line's few milliseconds to a slow
// gateway's second.
constexpr std::array kBucketsMs = {5, 10, 25, 50, 100, 250, 500, 1000, 2500};

} // namespace

std::string MetricsText(const LineView& v)
{
    const LineCounters& c = v.counters;
    std::string out;
    Counter(out, "kv31_requests_total", "Requests sent on the line, every attempt counted.", c.requests);
    Counter(out, "kv31_replies_total", "Replies that answered their request (exceptions included).", c.replies);
    Counter(out, "kv31_timeouts_total", "Requests that got no reply in time.", c.timeouts);
    Counter(out, "kv31_crc_errors_total", "Replies cut short or with a wrong CRC.", c.crcErrors);
    Counter(out, "kv31_exceptions_total", "Replies in which the module refused the request.", c.exceptions);
    Counter(out, "kv31_mismatched_total", "Replies that did not answer their request.", c.mismatched);
    Counter(out, "kv31_retries_total", "Requests sent again after a timeout or a bad reply.", c.retries);
    Counter(out, "kv31_reconnects_total", "Times a lost port was opened again.", c.reconnects);

    Head(out, "kv31_reply_seconds", "histogram", "Time from a request to its complete reply.");
    // Buckets are cumulative: `below` carries forward, and `counts` resumes where the last bound
    // stopped, which relies on Counts() yielding reply times in ascending order. With {3 ms: 2, 7
    // ms: 1, 3000 ms: 1}, le 0.005 gets 2, le 0.01 through le 2.5 get 3, and the sum is 3013 ms.
    long below = 0;
    double sumMs = 0;
    auto counts = c.replyMs.Counts().begin();
    const auto end = c.replyMs.Counts().end();
    for (const int bound : kBucketsMs) {
        for (; counts != end && counts->first <= bound; ++counts) {
            below += counts->second;
            sumMs += static_cast<double>(counts->first) * static_cast<double>(counts->second);
        }
        // The bounds are milliseconds written as seconds, so 5 becomes 0.005 and 2500 becomes 2.5.
        out += "kv31_reply_seconds_bucket{le=\"" + Number(bound / 1000.0) + "\"} " + std::to_string(below) + '\n';
    }
    // Times above 2500 ms are added only to the sum here, because +Inf and _count take their total
    // from Count().
    for (; counts != end; ++counts)
        sumMs += static_cast<double>(counts->first) * static_cast<double>(counts->second);
    out += "kv31_reply_seconds_bucket{le=\"+Inf\"} " + std::to_string(c.replyMs.Count()) + '\n';
    out += "kv31_reply_seconds_sum " + Number(sumMs / 1000.0) + '\n';
    out += "kv31_reply_seconds_count " + std::to_string(c.replyMs.Count()) + '\n';

    Head(out, "kv31_line_state", "gauge", "The line's state: 1 for the state it is in, 0 for the others.");
    // The sample for v.state is 1 and the others are 0, so a query can pick out the current state
    // by its label.
    for (const LineState s : {LineState::Closed, LineState::Open, LineState::Silent, LineState::Lost, LineState::Reconnecting, LineState::Listening,
                              LineState::Restarting})
        out += std::string("kv31_line_state{state=\"") + StateName(s) + "\"} " + (s == v.state ? "1" : "0") + '\n';

    Head(out, "kv31_line_info", "gauge", "The port and line settings requests go to (always 1).");
    const ctl::SessionSettings& s = v.settings;
    // The stop label reads 2 only for StopBits::Two and 1 for anything else; only the port name
    // needs escaping, since the other labels are numbers or fixed names.
    out += "kv31_line_info{port=\"" + LabelValue(s.port) + "\",baud=\"" + std::to_string(s.line.rate) + "\",parity=\""
         + std::string(kv31::NameOf(s.line.parity)) + "\",stop=\"" + (s.line.stopBits == kv31::StopBits::Two ? "2" : "1")
         + "\",station=\"" + std::to_string(s.station) + "\"} 1\n";

    // Skipped while the trend has no answered reading, so neither series appears before the first
    // one.
    if (!v.latest.empty()) {
        Head(out, "kv31_value", "gauge", "The trend's latest reading of each value, in the unit its label names.");
        for (const TrendValue& t : v.latest)
            out += "kv31_value{name=\"" + LabelValue(t.name) + "\",unit=\"" + LabelValue(t.unit) + "\"} " + Number(t.value) + '\n';
        Head(out, "kv31_value_timestamp_seconds", "gauge", "When the trend's latest reading was taken, in Unix time.");
        out += "kv31_value_timestamp_seconds " + Number(static_cast<double>(v.latestMs) / 1000.0) + '\n';
    }
    return out;
}

} // namespace serve
