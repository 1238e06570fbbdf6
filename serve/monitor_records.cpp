/*
 * Keeps monitor records as their JSON text in a bounded deque behind a mutex, so one thread can
 * call Keep while another reads. RecordsJson joins the stored texts into one array without parsing
 * them again. Pcap copies the deque under the lock, then parses each text and writes its hex
 * frames as pcap records. Clear empties the store before a new listening.
 */
#include "monitor_records.h"

#include "codec.h"
#include "pcap.h"

#include <cmath>

namespace serve {

namespace {

// The bytes of a monitor record's hex ("01 03 00 00 ..."); empty when it is not hex.
Bytes HexBytes(const nlohmann::json& value)
{
    Bytes bytes;
    if (!value.is_string())
        return bytes;
    // high holds a pair's first digit until the second arrives, and non-hex characters such as
    // spaces are skipped: "01 0a" gives 0x01, 0x0A, and a lone trailing digit is dropped.
    int high = -1;
    for (char c : value.get<std::string>()) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

} // namespace

MonitorRecords::MonitorRecords(std::size_t capacity)
    : m_capacity(capacity)
{
}

void MonitorRecords::Clear()
{
    const std::lock_guard lock(m_mutex);
    m_records.clear();
}

void MonitorRecords::Keep(const nlohmann::json& record)
{
    // Serialized before the lock is taken, so the locked section stays short; invalid UTF-8 is
    // replaced instead of throwing.
    std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::lock_guard lock(m_mutex);
    if (m_capacity == 0)
        return;
    if (m_records.size() == m_capacity)
        m_records.pop_front();
    m_records.push_back(std::move(text));
}

std::string MonitorRecords::RecordsJson() const
{
    const std::lock_guard lock(m_mutex);
    std::string out = R"({"records":[)";
    bool first = true;
    for (const std::string& r : m_records) {
        if (!first)
            out += ',';
        first = false;
        out += r;
    }
    out += "]}";
    return out;
}

std::string MonitorRecords::Pcap() const
{
    std::deque<std::string> records;
    {
        const std::lock_guard lock(m_mutex);
        // A copy, so parsing and building the capture happen without holding the lock.
        records = m_records;
    }
    std::string capture = monitor::PcapFileHeader();
    for (const std::string& text : records) {
        const nlohmann::json r = nlohmann::json::parse(text, nullptr, false);
        if (!r.is_object() || !r.contains("time_us") || !r["time_us"].is_number_integer())
            continue; // a gap while the port was away has no frame
        const monitor::TimeUs at = r["time_us"].get<monitor::TimeUs>();
        monitor::TimeUs replyAt = at;
        if (r.contains("request")) {
            capture += monitor::PcapRecordBytes(HexBytes(r["request"]), at);
            if (r.contains("reply_ms") && r["reply_ms"].is_number())
                replyAt = at + static_cast<monitor::TimeUs>(std::llround(r["reply_ms"].get<double>() * 1000.0));
        }
        for (const char* key : {"reply", "frame", "bytes"})
            if (r.contains(key))
                capture += monitor::PcapRecordBytes(HexBytes(r[key]), replyAt);
    }
    return capture;
}

} // namespace serve
