// The trend's history kept by serve: its bounds, its segments by series and unit, its gaps, and
// the CSV it is recorded as (times in local time with the offset named, gaps saying why).
#include "trend_history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using serve::TrendGap;
using serve::TrendHistory;
using serve::TrendSeries;
using Json = nlohmann::json;

// Both lists have the same names and differ only in output1's unit, so switching between them is a
// unit change that must start a new segment.
const std::vector<TrendSeries> kCounts = {{"output1", "counts"}, {"temperature", "°C"}};
const std::vector<TrendSeries> kVolts = {{"output1", "V"}, {"temperature", "°C"}};

// The readings' times of every segment, in order.
std::vector<std::int64_t> Times(const Json& history)
{
    // Gap rows are flattened too, since a gap row's first element is also its time.
    std::vector<std::int64_t> times;
    for (const Json& s : history["segments"])
        for (const Json& r : s["readings"])
            times.push_back(r[0].get<std::int64_t>());
    return times;
}

// Sets the local time zone for a test and puts the old one back after it.
class Zone {
public:
    explicit Zone(const char* tz)
    {
        // The old value is copied before setenv can overwrite it; if TZ was unset, m_old stays
        // empty so the destructor unsets it rather than setting it to an empty string.
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~Zone()
    {
        // This restores the exact earlier state, including an absent TZ, and tzset runs again so
        // later tests see it.
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> m_old;
};

std::string ReadText(const std::filesystem::path& path)
{
    // Binary mode stops line-end translation, so the comparisons check the CRLF endings byte for
    // byte.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TrendHistory, ASeriesKeepsOneUnitAndAChangeStartsAnotherSegmentWithGapsSayingWhy)
{
    TrendHistory h;
    // The expected JSON has no row at 50 and none at 260, and the NaN becomes null.
    h.AddGap(50, TrendGap::NoReply); // before any reading: nothing to break
    h.Add(100, kCounts, {8000, 21.5});
    h.Add(150, kCounts, {std::nan(""), 21.6}); // a value not read
    h.AddGap(200, TrendGap::NoReply);
    h.AddGap(250, TrendGap::Stopped);
    h.AddGap(260, TrendGap::Stopped); // a second stop adds nothing
    h.Add(300, kVolts, {5.0, 21.7});
    h.AddGap(350, TrendGap::Lost);
    // The gap at 200 and the stop at 250 end the counts segment. The volts reading at 300 opens a
    // second segment with its own series list.
    const Json expected = Json::parse(R"({"segments": [
        {"series": [{"name": "output1", "unit": "counts"}, {"name": "temperature", "unit": "°C"}],
         "readings": [[100, 8000.0, 21.5], [150, null, 21.6], [200, "no reply"], [250, "stopped"]]},
        {"series": [{"name": "output1", "unit": "V"}, {"name": "temperature", "unit": "°C"}],
         "readings": [[300, 5.0, 21.7], [350, "lost"]]}]})");
    EXPECT_EQ(h.ToJson(), expected);
    // Readings counts gap rows too: four rows in the first segment plus two in the second give 6.
    EXPECT_EQ(h.Readings(), 6U);
    h.Clear();
    // Clear leaves an empty segments array, not a missing key.
    EXPECT_EQ(h.ToJson(), Json::parse(R"({"segments": []})"));
}

TEST(TrendHistory, TheRingIsBoundedByReadingsAndByValuesDroppingTheOldest)
{
    // Limits are {readings, values}, as the case names show.
    struct Case {
        const char* name;
        TrendHistory::Limits limits;
        std::vector<std::int64_t> kept;
    };
    // Ten readings of two values, a gap after the fifth: each bound drops from the oldest.
    const std::vector<Case> cases = {
        {"by readings", {4, 1000}, {800, 900, 1000, 1100}},
        {"by values (a gap holds none)", {1000, 12}, {500, 550, 700, 800, 900, 1000, 1100}},
        {"both at their room", {11, 20}, {100, 200, 300, 400, 500, 550, 700, 800, 900, 1000, 1100}},
    };
    for (const Case& c : cases) {
        TrendHistory h(c.limits);
        for (std::int64_t t = 100; t <= 1100; t += 100) {
            // At 600 the loop adds a gap stamped 550 instead of a reading, so 600 never appears
            // and the gap sits between 500 and 700.
            if (t == 600) {
                h.AddGap(550, TrendGap::NoReply);
                continue;
            }
            h.Add(t, kCounts, {static_cast<double>(t), 20});
        }
        const Json j = h.ToJson();
        EXPECT_EQ(Times(j), c.kept) << c.name;
        EXPECT_EQ(h.Readings(), c.kept.size()) << c.name;
        // Each reading still carries its own values after the ring wrapped.
        for (const Json& r : j["segments"][0]["readings"]) {
            // A gap row has a string at position 1, so only numeric rows are checked. Each
            // reading's first value was set to its own time.
            if (r[1].is_number()) {
                EXPECT_EQ(r[1].get<double>(), static_cast<double>(r[0].get<std::int64_t>())) << c.name << ": " << r;
            }
        }
    }
}

TEST(TrendHistory, ASegmentWhoseReadingsWentIsForgotten)
{
    // With room for three readings, the reading at 1 is dropped when the one at 4 arrives. Its
    // now-empty segment leaves the output, and the counts reading at 4 forms a new segment after
    // the volts one.
    TrendHistory h({3, 1000});
    h.Add(1, kCounts, {1, 1});
    h.Add(2, kVolts, {2, 2});
    h.Add(3, kVolts, {3, 3});
    h.Add(4, kCounts, {4, 4});
    const Json j = h.ToJson();
    ASSERT_EQ(j["segments"].size(), 2U) << j;
    EXPECT_EQ(j["segments"][0]["series"][0]["unit"], "V");
    EXPECT_EQ(j["segments"][1]["series"][0]["unit"], "counts");
    EXPECT_EQ(Times(j), (std::vector<std::int64_t>{2, 3, 4}));
}

TEST(TrendCsv, TimesAreLocalWithTheirOffsetInTheHeaderAndGapsSayWhy)
{
    // 2026-12-15 20:19:33.227 UTC.
    const std::int64_t at = 1797365973227;
    struct Case {
        const char* tz;
        const char* time;
        const char* offset;
    };
    // These POSIX TZ strings have no daylight rule, and the sign is inverted: CST-8 is eight hours
    // ahead of UTC and EST5 five hours behind. IST-5:30 checks a half-hour offset in both the
    // shifted time and the offset text.
    const std::vector<Case> cases = {
        {"UTC0", "2026-12-15 20:19:33.227", "UTC+00:00"},
        {"CST-8", "2026-12-16 04:19:33.227", "UTC+08:00"},
        {"EST5", "2026-12-15 15:19:33.227", "UTC-05:00"},
        {"IST-5:30", "2026-12-16 01:49:33.227", "UTC+05:30"},
    };
    for (const Case& c : cases) {
        Zone zone(c.tz);
        EXPECT_EQ(serve::LocalSpreadsheetTime(at), c.time) << c.tz;
        EXPECT_EQ(serve::UtcOffsetText(at), c.offset) << c.tz;
        // The time column names the offset, each series is "name [unit]", a gap column comes last,
        // and the line ends with CRLF.
        EXPECT_EQ(serve::CsvHeader(kVolts, at), std::string("time (") + c.offset + "),output1 [V],temperature [°C],gap\r\n") << c.tz;
    }
    Zone zone("CST-8");
    // Values drop trailing zeros (5.0 prints as 5) yet keep enough digits to give back the same
    // double, as 0.30000000000000004 shows. NaN becomes an empty field. For gap lines, passing 2
    // with no values still yields two empty value fields.
    EXPECT_EQ(serve::CsvLine(at, {5.0, 21.7}, TrendGap::None, 2), "2026-12-16 04:19:33.227,5,21.7,\r\n");
    EXPECT_EQ(serve::CsvLine(at, {0.1 + 0.2, std::nan("")}, TrendGap::None, 2), "2026-12-16 04:19:33.227,0.30000000000000004,,\r\n");
    EXPECT_EQ(serve::CsvLine(at, {}, TrendGap::NoReply, 2), "2026-12-16 04:19:33.227,,,no reply\r\n");
    EXPECT_EQ(serve::CsvLine(at, {}, TrendGap::Stopped, 2), "2026-12-16 04:19:33.227,,,stopped\r\n");
    // A plain value has no unit in its column's name.
    EXPECT_EQ(serve::CsvHeader({{"id", ""}}, at), "time (UTC+08:00),id,gap\r\n");
}

TEST(TrendRecorder, WritesTheReadingsToAFileItNamesAndANewFileForOtherSeries)
{
    Zone zone("UTC0");
    // The directory is cleared first so files from an earlier run can't match the names checked
    // below.
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "kv31-record-test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    std::string why;
    // With an empty directory, Start fails and why names the option to set.
    serve::TrendRecorder none("");
    EXPECT_FALSE(none.Start("14972", why));
    EXPECT_NE(why.find("--record-dir"), std::string::npos) << why;

    serve::TrendRecorder r(dir.string());
    const std::int64_t at = 1797365973227; // 2026-12-15 20:19:33.227 UTC
    // Nothing is written before Start: the first file begins at the reading stamped at.
    r.AddGap(at - 100, TrendGap::NoReply); // before it starts: nothing
    r.Add(at - 50, kCounts, {1, 2});
    ASSERT_TRUE(r.Start("14972", why)) << why;
    // Start alone names no file; the file is named by the first reading after Start.
    EXPECT_EQ(r.ToJson()["file"], Json(nullptr)) << "no file before the first reading";
    const long started = r.ToJson()["changes"];
    r.Add(at, kCounts, {8000, 21.5});
    EXPECT_EQ(r.ToJson()["changes"], started + 1) << "a file named is a change";
    r.AddGap(at + 50, TrendGap::NoReply);
    r.AddGap(at + 100, TrendGap::Stopped);
    r.AddGap(at + 150, TrendGap::Stopped);
    r.Add(at + 200, kCounts, {8001, 21.5});
    // The name carries the id passed to Start and the first written reading's time to the second.
    const std::filesystem::path first = dir / "kv31-trend-14972-20261215-201933.csv";
    EXPECT_EQ(r.ToJson()["file"], first.string());
    // lines counts the four rows under the header; the repeated stop at +150 is not written.
    EXPECT_EQ(r.ToJson()["lines"], 4);
    // Other units: the same second's file name gets a number.
    r.Add(at + 300, kVolts, {5, 21.5});
    const std::filesystem::path second = dir / "kv31-trend-14972-20261215-201933-2.csv";
    EXPECT_EQ(r.ToJson()["file"], second.string());
    EXPECT_EQ(r.ToJson()["changes"], started + 2) << "readings and gaps in the same file are none";
    // Stop counts as a change and turns recording off. The later Add writes nothing, as the second
    // file's single row shows.
    r.Stop();
    EXPECT_EQ(r.ToJson()["changes"], started + 3);
    EXPECT_FALSE(r.ToJson()["on"].get<bool>());
    r.Add(at + 400, kVolts, {5, 21.5});

    EXPECT_EQ(ReadText(first), "time (UTC+00:00),output1 [counts],temperature [°C],gap\r\n"
                               "2026-12-15 20:19:33.227,8000,21.5,\r\n"
                               "2026-12-15 20:19:33.277,,,no reply\r\n"
                               "2026-12-15 20:19:33.327,,,stopped\r\n"
                               "2026-12-15 20:19:33.427,8001,21.5,\r\n");
    EXPECT_EQ(ReadText(second), "time (UTC+00:00),output1 [V],temperature [°C],gap\r\n"
                                "2026-12-15 20:19:33.527,5,21.5,\r\n");
    std::filesystem::remove_all(dir);
}

TEST(TrendRecorder, ADirectoryThatCannotBeWrittenEndsTheRecordingWithWhy)
{
    serve::TrendRecorder r("/nonexistent-kv31-dir/deeper");
    std::string why;
    // Start still succeeds here. The failure shows at the first reading, which turns recording off
    // and puts the reason in error.
    ASSERT_TRUE(r.Start("1", why));
    r.Add(1000, kCounts, {1, 2});
    const Json j = r.ToJson();
    EXPECT_FALSE(j["on"].get<bool>()) << j;
    EXPECT_NE(j.value("error", "").find("cannot be written"), std::string::npos) << j;
}

} // namespace
