// The bus monitor's records of the present listening, kept for a download: as JSON (the
// records as `monitor` events carry them) and as a pcap capture that Wireshark opens (link type
// 147, as kv31ctl monitor --save writes it), each frame at the time it came.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace serve {

class MonitorRecords {
public:
    explicit MonitorRecords(std::size_t capacity = 5000);

    // Forgets what was kept: a new listening begins.
    void Clear();
    // One record as monitor --json prints it (kept as its text); the oldest goes once full.
    void Keep(const nlohmann::json& record);
    // {"records": [...]}, oldest first.
    std::string RecordsJson() const;
    // The frames of the records kept (requests, replies, corrupted frames and noise), each at
    // its time: a reply at its request's time and its reply time.
    std::string Pcap() const;

private:
    std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<std::string> m_records;
};

} // namespace serve
