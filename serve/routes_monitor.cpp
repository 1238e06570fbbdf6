// The bus monitor's records for a download: as JSON, and as a capture Wireshark opens.
#include "answers.h"
#include "routes.h"

#include "wall_clock.h"

#include <chrono>

namespace serve {

namespace {

// kv31-monitor-20261215T014500Z: the time the download was made, in UTC.
std::string DownloadName()
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string stamp;
    for (char c : ctl::UtcTimestamp(ms).substr(0, 19))
        if (c != '-' && c != ':')
            stamp += c;
    return "kv31-monitor-" + stamp + "Z";
}

} // namespace

// GET /api/monitor: {"records": [...]}, the records since the monitor last began to listen.
void GetMonitor(LineService& line, const web::Request&, const web::Respond& respond)
{
    web::Response r;
    r.body = line.Monitored().RecordsJson();
    respond(std::move(r));
}

// GET /api/monitor.pcap: the same records' frames as a pcap capture (link type 147, User 0).
void GetMonitorPcap(LineService& line, const web::Request&, const web::Respond& respond)
{
    web::Response r;
    r.contentType = "application/vnd.tcpdump.pcap";
    r.body = line.Monitored().Pcap();
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + DownloadName() + ".pcap\"");
    r.headers.emplace_back("Cache-Control", "no-store");
    respond(std::move(r));
}

} // namespace serve
