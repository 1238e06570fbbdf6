// The trend's readings kept by the server, so that a reload or another tab shows what was read
// before it opened, and recorded to a CSV file on the server's disk while the trend runs.
// Readings are kept as numbers in a bounded ring (not as the texts of their events): each
// series is one value in one unit, and a reading of other series (another value, another unit)
// starts a new segment. A reading without values is a gap that says why.
#pragma once

#include "json.h"

#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace serve {

using ctl::Json;

// Why a reading has no values.
enum class TrendGap : std::uint8_t { None, NoReply, Lost, Stopped };
// "no reply", "lost", "stopped" ("" for None).
const char* GapWord(TrendGap gap);

// One line of the trend: a value in one unit ("V", "mA", "counts", "°C", "" for a plain number).
struct TrendSeries {
    std::string name;
    std::string unit;
    bool operator==(const TrendSeries&) const = default;
};

// "output1 [V]", or the name alone for a value without a unit.
std::string SeriesLabel(const TrendSeries& series);

// The readings kept, oldest first, within a bound on readings and on values.
class TrendHistory {
public:
    struct Limits {
        std::size_t readings = 86'400; // a day at one a second, 72 minutes at 20 a second
        std::size_t values = 432'000;  // five values in each of those readings
    };
    TrendHistory() = default;
    explicit TrendHistory(Limits limits) : m_limits(limits) {}

    // A reading of `series` (NaN where a value was not read) at `unixMs`; other series than
    // the last reading's start a new segment.
    void Add(std::int64_t unixMs, const std::vector<TrendSeries>& series, const std::vector<double>& values);
    // A reading without values; none before the first reading, and one "stopped" for a stop.
    void AddGap(std::int64_t unixMs, TrendGap why);
    void Clear();
    std::size_t Readings() const { return m_rows.size(); }
    // Appends the segments' JSON text, oldest first: [{"series": [{"name", "unit"}],
    // "readings": [[unix_ms, v, ...] or [unix_ms, "why"]]}], a value not read null. Written as
    // text, not as a JSON tree: an hour of readings would cost the tree many times its size.
    void AppendSegments(std::string& out) const;
    // {"segments": [...]} as a JSON value.
    Json ToJson() const;

private:
    struct Row {
        std::int64_t ms = 0;
        std::uint32_t segment = 0;
        TrendGap gap = TrendGap::None;
    };
    struct Segment {
        std::uint32_t id = 0;
        std::vector<TrendSeries> series;
    };
    void MakeRoom(std::size_t count);
    std::size_t WidthOf(const Row& row) const;
    const Segment* SegmentOf(std::uint32_t id) const;

    Limits m_limits;
    std::deque<Row> m_rows;
    std::deque<double> m_values;       // the rows' values, one after another
    std::deque<Segment> m_segments;    // those the rows kept name, oldest first
    std::uint32_t m_nextSegment = 0;
};

// The local time as a spreadsheet reads it: "2026-12-15 04:19:33.227".
std::string LocalSpreadsheetTime(std::int64_t unixMs);
// The local time's offset from UTC at `unixMs`: "UTC+08:00".
std::string UtcOffsetText(std::int64_t unixMs);

// The CSV text of readings: a header `time (UTC+08:00),output1 [V],...,gap` and a line per
// reading, its time in local time; a gap's line has empty values and says why.
std::string CsvHeader(const std::vector<TrendSeries>& series, std::int64_t unixMs);
std::string CsvLine(std::int64_t unixMs, const std::vector<double>& values, TrendGap gap, std::size_t width);

// The trend recorded to a CSV file while it runs: a file in a directory the command line
// names, its name chosen here (the module's ID and the time). A reading of other series than
// the file's goes on in a new file.
class TrendRecorder {
public:
    explicit TrendRecorder(std::string directory) : m_directory(std::move(directory)) {}
    const std::string& Directory() const { return m_directory; }
    // Starts recording, the module's ID (or "unknown") in the file's name. False, with why,
    // when there is no directory.
    bool Start(const std::string& moduleId, std::string& why);
    void Stop();
    bool On() const { return m_on; }
    const std::string& Path() const { return m_path; }
    // {"on", "dir", "file" (null before the first reading), "lines", "error", "changes"}:
    // `changes` counts starts, stops, new files and failures, so that a client told of the
    // recording twice keeps the newer.
    Json ToJson() const;
    void Add(std::int64_t unixMs, const std::vector<TrendSeries>& series, const std::vector<double>& values);
    void AddGap(std::int64_t unixMs, TrendGap why);

private:
    bool Open(const std::vector<TrendSeries>& series, std::int64_t unixMs);
    void Write(const std::string& line);

    std::string m_directory;
    std::string m_moduleId;
    bool m_on = false;
    std::ofstream m_file;
    std::string m_path;
    std::vector<TrendSeries> m_series;
    long m_lines = 0;
    std::string m_error;
    TrendGap m_lastGap = TrendGap::None;
    long m_changes = 0;
};

} // namespace serve
