#include "wall_clock.h"

#include <cstdio>
#include <ctime>

namespace ctl {

namespace {

// The calendar time of a second since the epoch, local or in UTC.
std::tm Calendar(std::time_t seconds, bool utc)
{
    std::tm t{};
#ifdef _WIN32
    if (utc)
        gmtime_s(&t, &seconds);
    else
        localtime_s(&t, &seconds);
#else
    if (utc)
        gmtime_r(&seconds, &t);
    else
        localtime_r(&seconds, &t);
#endif
    return t;
}

} // namespace

std::string LocalTimeOfDay(std::int64_t wallUs)
{
    const std::tm local = Calendar(static_cast<std::time_t>(wallUs / 1'000'000), false);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>((wallUs / 1000) % 1000));
    return text;
}

std::string UtcTimestamp(std::int64_t wallMs)
{
    const std::tm utc = Calendar(static_cast<std::time_t>(wallMs / 1000), true);
    const int year = utc.tm_year + 1900;
    if (wallMs >= 0 && year <= 9999) {
        // Written digit by digit: serve stamps every frame on the line with it.
        std::string text = "0000-00-00T00:00:00.000Z";
        auto put = [&text](std::size_t at, int value, int digits) {
            for (std::size_t i = at + static_cast<std::size_t>(digits); i-- > at; value /= 10)
                text[i] = static_cast<char>('0' + value % 10);
        };
        put(0, year, 4);
        put(5, utc.tm_mon + 1, 2);
        put(8, utc.tm_mday, 2);
        put(11, utc.tm_hour, 2);
        put(14, utc.tm_min, 2);
        put(17, utc.tm_sec, 2);
        put(20, static_cast<int>(wallMs % 1000), 3);
        return text;
    }
    char text[64]; // room for any year the compiler can imagine
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec, static_cast<int>(wallMs % 1000));
    return text;
}

} // namespace ctl
