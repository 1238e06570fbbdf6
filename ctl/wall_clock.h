// The wall-clock times kv31ctl prints: the monitor's local time of day and watch's timestamp in
// UTC.
#pragma once

#include <cstdint>
#include <string>

namespace ctl {

// "12:34:56.789", local time, of microseconds since the epoch.
std::string LocalTimeOfDay(std::int64_t wallUs);
// "2026-05-06T12:34:56.789Z": ISO 8601 in UTC to the millisecond, of milliseconds since the
// epoch.
std::string UtcTimestamp(std::int64_t wallMs);

} // namespace ctl
