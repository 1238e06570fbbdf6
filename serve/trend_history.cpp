/*
 * Keeps the trend's readings in memory and records them to CSV files. TrendHistory holds rows in
 * order, with their values flattened into one shared sequence; each non-gap row owns as many
 * values as its segment has series, a segment being a run of rows with the same series.
 * AppendSegments walks rows and values side by side to write them as JSON. TrendRecorder writes
 * the same readings and gaps as CSV lines; it opens a new file on the first reading after Start
 * and whenever the series change. Both share the local-time, UTC-offset and number texts.
 */
#include "trend_history.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace serve {

namespace {

std::tm LocalCalendar(std::int64_t unixMs)
{
    // Floor division for times before the epoch, so -1 ms is second -1, not 0;
    // LocalSpreadsheetTime pairs it with a millisecond part of 999.
    std::time_t seconds = static_cast<std::time_t>(unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000);
    std::tm t{};
#ifdef _WIN32
    localtime_s(&t, &seconds);
#else
    localtime_r(&seconds, &t);
#endif
    return t;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March so the leap day falls last in a year; an era is 400 years of
    // 146097 days, and 719468 moves that count's origin to day 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A number as the CSV and the JSON give it: the shortest text that reads back the same.
std::string NumberText(double v)
{
    char text[32];
    // The digits run from 6 to 17 and stop at the first text that reads back exactly: 0.1 stops at
    // 6 digits as "0.1", while 1.0/3 needs more.
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v)
            break;
    }
    return text;
}

std::string CsvCell(const std::string& text)
{
    // A cell is quoted only when it holds a comma, a quote or a line break, and its quotes are
    // doubled: a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

} // namespace

const char* GapWord(TrendGap gap)
{
    switch (gap) {
    case TrendGap::NoReply: return "no reply";
    case TrendGap::Lost: return "lost";
    case TrendGap::Stopped: return "stopped";
    // TrendGap::None gives the empty word, which CsvLine puts in the gap column of a plain
    // reading.
    default: return "";
    }
}

std::string SeriesLabel(const TrendSeries& series)
{
    return series.unit.empty() ? series.name : series.name + " [" + series.unit + "]";
}

// ---- The ring ------------------------------------------------------------------------------

void TrendHistory::Add(std::int64_t unixMs, const std::vector<TrendSeries>& series, const std::vector<double>& values)
{
    // Room is made first, since MakeRoom may drop every segment; the check below then starts a new
    // one, as it does when the series change.
    MakeRoom(series.size());
    if (m_segments.empty() || m_segments.back().series != series)
        m_segments.push_back({m_nextSegment++, series});
    m_rows.push_back({unixMs, m_segments.back().id, TrendGap::None});
    // Missing values become NaN, so each row still owns exactly series.size() values;
    // AppendSegments writes them as null.
    for (std::size_t i = 0; i < series.size(); ++i)
        m_values.push_back(i < values.size() ? values[i] : std::nan(""));
}

void TrendHistory::AddGap(std::int64_t unixMs, TrendGap why)
{
    // A gap before any reading adds nothing, and neither does a second Stopped in a row.
    if (m_rows.empty() || why == TrendGap::None)
        return;
    if (why == TrendGap::Stopped && m_rows.back().gap == TrendGap::Stopped)
        return;
    // The gap takes the last reading's segment, so it stays among that segment's readings in the
    // JSON; WidthOf gives it no values.
    const std::uint32_t segment = m_rows.back().segment;
    MakeRoom(0);
    // MakeRoom can empty the rows, for example when the bound is one reading, and then the gap has
    // nothing to follow.
    if (!m_rows.empty())
        m_rows.push_back({unixMs, segment, why});
}

void TrendHistory::Clear()
{
    m_rows.clear();
    m_values.clear();
    m_segments.clear();
}

std::size_t TrendHistory::WidthOf(const Row& row) const
{
    if (row.gap != TrendGap::None)
        return 0;
    const Segment* s = SegmentOf(row.segment);
    return s ? s->series.size() : 0;
}

const TrendHistory::Segment* TrendHistory::SegmentOf(std::uint32_t id) const
{
    // Few segments are kept; the newest are asked for most.
    for (auto s = m_segments.rbegin(); s != m_segments.rend(); ++s)
        if (s->id == id)
            return &*s;
    return nullptr;
}

// Drops the oldest readings until one more with `count` values fits; a reading wider than the
// bound on values by itself keeps only the newest.
void TrendHistory::MakeRoom(std::size_t count)
{
    // Each dropped row takes its own width of values off the front, which keeps the values aligned
    // with the rows.
    while (!m_rows.empty() && (m_rows.size() >= m_limits.readings || m_values.size() + count > m_limits.values)) {
        const std::size_t width = std::min(WidthOf(m_rows.front()), m_values.size());
        m_values.erase(m_values.begin(), m_values.begin() + static_cast<std::ptrdiff_t>(width));
        m_rows.pop_front();
    }
    // The segments no reading names any more (segment ids grow with time).
    while (!m_segments.empty() && (m_rows.empty() || m_segments.front().id < m_rows.front().segment))
        m_segments.pop_front();
}

void TrendHistory::AppendSegments(std::string& out) const
{
    out.reserve(out.size() + m_rows.size() * 16 + m_values.size() * 12 + 64);
    out += '[';
    auto value = m_values.begin();
    const Segment* current = nullptr;
    bool firstReading = true;
    for (const Row& row : m_rows) {
        // Consecutive rows of one segment share a single {"series", "readings"} object, and a new
        // segment id closes the previous one.
        if (!current || current->id != row.segment) {
            if (current)
                out += "]},";
            current = SegmentOf(row.segment);
            out += "{\"series\":[";
            for (std::size_t i = 0; i < current->series.size(); ++i) {
                if (i)
                    out += ',';
                out += "{\"name\":";
                ctl::AppendJsonString(out, current->series[i].name);
                out += ",\"unit\":";
                ctl::AppendJsonString(out, current->series[i].unit);
                out += '}';
            }
            out += "],\"readings\":[";
            firstReading = true;
        }
        if (!firstReading)
            out += ',';
        firstReading = false;
        out += '[';
        // A reading is written as [ms, v1, v2, ...] and a gap as [ms, "word"].
        out += std::to_string(row.ms);
        if (row.gap != TrendGap::None) {
            out += ",\"";
            out += GapWord(row.gap);
            out += '"';
        } else {
            for (std::size_t i = 0; i < current->series.size(); ++i, ++value) {
                out += ',';
                out += std::isfinite(*value) ? NumberText(*value) : std::string("null");
            }
        }
        out += ']';
    }
    if (current)
        out += "]}";
    out += ']';
}

Json TrendHistory::ToJson() const
{
    std::string text;
    AppendSegments(text);
    return Json{{"segments", Json::parse(text)}};
}

// ---- Times and CSV -------------------------------------------------------------------------

std::string LocalSpreadsheetTime(std::int64_t unixMs)
{
    const std::tm t = LocalCalendar(unixMs);
    const int ms = static_cast<int>(((unixMs % 1000) + 1000) % 1000);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec, ms);
    return text;
}

std::string UtcOffsetText(std::int64_t unixMs)
{
    // The local calendar read as if it were UTC, less the time itself.
    const std::tm t = LocalCalendar(unixMs);
    // The local calendar read as UTC, less the real seconds, is the offset: a zone one hour ahead
    // gives 3600 s, which is 60 minutes and "UTC+01:00", while -330 minutes gives "UTC-05:30".
    const std::int64_t asUtc = DaysFromCivil(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday)) * 86400
                               + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
    const std::int64_t seconds = unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000;
    const long minutes = static_cast<long>((asUtc - seconds) / 60);
    char text[24];
    std::snprintf(text, sizeof text, "UTC%c%02ld:%02ld", minutes < 0 ? '-' : '+', std::labs(minutes) / 60, std::labs(minutes) % 60);
    return text;
}

std::string CsvHeader(const std::vector<TrendSeries>& series, std::int64_t unixMs)
{
    // The offset taken is that of the header's time, and the first column's title names it.
    std::string line = "time (" + UtcOffsetText(unixMs) + ")";
    for (const TrendSeries& s : series)
        line += "," + CsvCell(SeriesLabel(s));
    return line + ",gap\r\n";
}

std::string CsvLine(std::int64_t unixMs, const std::vector<double>& values, TrendGap gap, std::size_t width)
{
    std::string line = LocalSpreadsheetTime(unixMs);
    // Every line has `width` value cells, so it lines up with the header. A gap, a missing value
    // or a non-finite value leaves its cell empty, and the last cell holds the gap word or
    // nothing.
    for (std::size_t i = 0; i < width; ++i) {
        line += ',';
        if (gap == TrendGap::None && i < values.size() && std::isfinite(values[i]))
            line += NumberText(values[i]);
    }
    line += ',';
    line += GapWord(gap);
    return line + "\r\n";
}

// ---- Recording -----------------------------------------------------------------------------

bool TrendRecorder::Start(const std::string& moduleId, std::string& why)
{
    if (m_directory.empty()) {
        why = "recording needs a directory: start kv31ctl serve with --record-dir DIR";
        return false;
    }
    // Any recording already on is closed first. The file opens only on the first reading and is
    // named from moduleId and that reading's time, so ToJson shows the file as null until then.
    Stop();
    // m_changes counts starts, stops that end a recording, new files and write failures, and
    // ToJson gives it as "changes".
    ++m_changes;
    m_moduleId = moduleId;
    m_on = true;
    m_error.clear();
    m_lines = 0;
    m_path.clear();
    return true;
}

void TrendRecorder::Stop()
{
    if (m_file.is_open())
        m_file.close();
    if (m_on)
        ++m_changes;
    m_on = false;
    m_series.clear();
    m_lastGap = TrendGap::None;
}

Json TrendRecorder::ToJson() const
{
    Json r{{"on", m_on}, {"dir", m_directory}, {"file", m_path.empty() ? Json(nullptr) : Json(m_path)}, {"lines", m_lines}};
    r["error"] = m_error.empty() ? Json(nullptr) : Json(m_error);
    r["changes"] = m_changes;
    return r;
}

bool TrendRecorder::Open(const std::vector<TrendSeries>& series, std::int64_t unixMs)
{
    if (m_file.is_open())
        m_file.close();
    ++m_changes;
    // kv31-trend-ID-YYYYMMDD-HHMMSS.csv in local time; a second file in the same second gets
    // a number.
    const std::tm t = LocalCalendar(unixMs);
    char when[32];
    std::snprintf(when, sizeof when, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    const std::filesystem::path dir(m_directory);
    std::filesystem::path path = dir / ("kv31-trend-" + m_moduleId + "-" + when + ".csv");
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(path, ec) && n < 1000; ++n)
        path = dir / ("kv31-trend-" + m_moduleId + "-" + when + "-" + std::to_string(n) + ".csv");
    // Binary mode keeps the "\r\n" line ends exactly as written.
    m_file.open(path, std::ios::binary | std::ios::trunc);
    if (!m_file) {
        m_error = path.string() + ": cannot be written";
        m_on = false;
        return false;
    }
    m_path = path.string();
    m_series = series;
    m_lines = 0;
    m_lastGap = TrendGap::None;
    Write(CsvHeader(series, unixMs));
    // Writing the header can fail and turn the recording off, which is why m_on is returned rather
    // than true.
    return m_on;
}

void TrendRecorder::Write(const std::string& line)
{
    m_file << line;
    // The stream is flushed after each line, so the file holds everything written so far. A
    // failure turns recording off and keeps its reason for ToJson.
    m_file.flush();
    if (!m_file) {
        m_error = m_path + ": writing failed (the disk full?); recording stopped";
        ++m_changes;
        m_file.close();
        m_on = false;
    }
}

void TrendRecorder::Add(std::int64_t unixMs, const std::vector<TrendSeries>& series, const std::vector<double>& values)
{
    if (!m_on)
        return;
    // A new file starts when none is open or the series differ, so each file has one header that
    // fits all its lines.
    if ((!m_file.is_open() || series != m_series) && !Open(series, unixMs))
        return;
    Write(CsvLine(unixMs, values, TrendGap::None, series.size()));
    ++m_lines;
    m_lastGap = TrendGap::None;
}

void TrendRecorder::AddGap(std::int64_t unixMs, TrendGap why)
{
    // Gaps go only into an open file, so a gap before the first reading is dropped, and repeated
    // Stopped gaps collapse to one.
    if (!m_on || !m_file.is_open() || why == TrendGap::None || (why == TrendGap::Stopped && m_lastGap == TrendGap::Stopped))
        return;
    Write(CsvLine(unixMs, {}, why, m_series.size()));
    ++m_lines;
    m_lastGap = why;
}

} // namespace serve
