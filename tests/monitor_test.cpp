// The bus monitor's decoder: every register of the module map read and written, each request and
// its reply (the simulated module's own) fed through the decoder split at every byte; faults on
// the line (a bad CRC, no reply, exceptions, noise, two stations, a lost byte, a repeated write,
// a late reply, a broadcast, replies of a request's length, lengths told inside frames, coils
// written with a value no device sends), each told in time order; a line falling quiet; the
// reply timeout; times dated back at the line's pace; what it holds under a flood; and captures
// written and read back.
#include "frame_bytes.h"
#include "meaning.h"
#include "module.h"
#include "pcap.h"
#include "reply_times.h"
#include "request.h"
#include "rtu.h"
#include "traffic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

using monitor::Piece;
using monitor::Record;
using monitor::TimeUs;
using K = Record::Kind;

Bytes BadCrcOf(Bytes frame)
{
    frame.back() ^= 0x5A;
    return frame;
}

// Runs a decoder over pieces and keeps what it reports.
struct Listener {
    monitor::TrafficDecoder decoder;
    std::vector<Record> records;
    std::vector<Piece> pieces;
    explicit Listener(monitor::DecoderOptions options = {})
        : decoder(options)
    {
        decoder.onRecord = [this](const Record& r) { records.push_back(r); };
        decoder.onPiece = [this](const Piece& p) { pieces.push_back(p); };
    }
};

std::vector<K> Kinds(const std::vector<Record>& records)
{
    std::vector<K> kinds;
    for (const Record& r : records)
        kinds.push_back(r.kind);
    return kinds;
}

// ---- Every register of the module map, read and written --------------------------------------

struct MapCase {
    std::string name; // test name
    const kv31::RegisterEntry* entry;
    Bytes request;
};

// A value the register takes: its first code, or the middle of its range.
std::uint16_t TakenValue(const kv31::RegisterEntry& e)
{
    if (!e.codes.empty())
        return e.codes.back();
    if (e.kind == kv31::ValueKind::Output)
        return 8000;
    return static_cast<std::uint16_t>((e.min + e.max) / 2 + 1);
}

std::vector<MapCase> MapCases()
{
    std::vector<MapCase> cases;
    for (const kv31::RegisterEntry& e : kv31::ModuleMap()) {
        std::string base = e.name.empty() ? e.help.substr(0, e.help.find(':')) : e.name;
        for (char& c : base)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        cases.push_back({base + (e.readFunction == 0x04 ? "_Read04" : "_Read03"), &e, kv31::RequestFrame(1, {e.readFunction, e.reg, 1, {}})});
        if (!e.writable)
            continue;
        const std::uint16_t v = TakenValue(e);
        cases.push_back({base + "_Write06", &e, kv31::RequestFrame(1, kv31::WriteSingle(e.reg, v))});
        cases.push_back({base + "_Write10", &e, kv31::RequestFrame(1, {modbus::fn::kWriteMultiple, e.reg, 1, {v}})});
    }
    return cases;
}

class EveryRegister : public testing::TestWithParam<MapCase> {};

TEST_P(EveryRegister, DecodesToItsNameAndValueSplitAtEveryByte)
{
    const MapCase& c = GetParam();
    Module module(ModuleConfig{}, [] { return std::int64_t{0}; });
    const std::optional<Bytes> reply = module.Handle(c.request);
    ASSERT_TRUE(reply) << "the module answers " << GetHEXString(c.request);
    ASSERT_FALSE((*reply)[1] & 0x80) << "the module refused " << GetHEXString(c.request) << ": " << GetHEXString(*reply);
    const bool read = c.request[1] == 0x03 || c.request[1] == 0x04;
    // The value the exchange carries, read from the bytes themselves.
    const std::uint16_t value = read ? modbus::Word(*reply, 3) : c.request[1] == 0x06 ? modbus::Word(c.request, 4) : modbus::Word(c.request, 7);
    const Bytes stream = Cat({c.request, *reply});
    const monitor::Describer describer({}, kv31::Unit::Volt);
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        Listener run;
        run.decoder.Feed(stream.data(), split, 1000);
        run.decoder.Feed(stream.data() + split, stream.size() - split, 2000);
        ASSERT_EQ(Kinds(run.records), std::vector<K>{K::Exchange});
        const Record& r = run.records[0];
        EXPECT_EQ(r.request->wire, c.request);
        EXPECT_EQ(r.reply->wire, *reply);
        const std::vector<monitor::RegisterValue> regs = describer.Registers(r);
        ASSERT_EQ(regs.size(), 1u);
        EXPECT_EQ(regs[0].entry, c.entry);
        EXPECT_EQ(regs[0].address, c.entry->reg);
        EXPECT_EQ(regs[0].raw, value);
        const std::string line = describer.RecordLine(r);
        char key[24];
        std::snprintf(key, sizeof key, "0x%04X (%u)", value, value);
        const std::string shown = c.entry->kind == kv31::ValueKind::Key ? key : kv31::FormatValue(*c.entry, value, kv31::Unit::Volt);
        EXPECT_NE(line.find(monitor::Describer::Label(regs[0]) + (read ? "" : " = " + shown)), std::string::npos) << line;
        if (read)
            EXPECT_NE(line.find("-> " + monitor::Describer::Label(regs[0]) + " = "), std::string::npos) << line;
        else
            EXPECT_NE(line.find("-> ok"), std::string::npos) << line;
        EXPECT_EQ(run.decoder.Held(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(ModuleMap, EveryRegister, testing::ValuesIn(MapCases()),
                         [](const testing::TestParamInfo<MapCase>& p) { return p.param.name; });

TEST(Meaning, ValuesAreShownInTheUnitsAUserReadsThem)
{
    struct Row {
        const char* request; // without CRC
        const char* reply;
        kv31::Unit unit;
        const char* line;
    };
    const Row rows[] = {
        {"01 06 01 A4 1F 40", "01 06 01 A4 1F 40", kv31::Unit::Volt, "station 1  write output1 = 5.0000V -> ok"},
        {"01 06 01 A5 1F 40", "01 06 01 A5 1F 40", kv31::Unit::MilliAmp, "station 1  write output2 = 10.0000mA -> ok"},
        {"01 06 01 A4 1F 40", "01 06 01 A4 1F 40", kv31::Unit::Raw, "station 1  write output1 = 8000 -> ok"},
        {"01 03 00 1F 00 01", "01 03 02 00 06", kv31::Unit::Raw, "station 1  read baud -> baud = 19200"},
        {"01 03 00 22 00 02", "01 03 04 00 02 00 02", kv31::Unit::Raw, "station 1  read stop, parity -> stop = 2, parity = even"},
        {"01 03 02 1C 00 01", "01 03 02 FF 83", kv31::Unit::Raw, "station 1  read out-upper1 -> out-upper1 = -12.5"},
        {"01 03 00 21 00 01", "01 83 02", kv31::Unit::Raw, "station 1  read id -> exception 2 (illegal data address)"},
        {"01 10 01 A4 00 02 04 1F 40 00 00", "01 10 01 A4 00 02", kv31::Unit::Volt, "station 1  write output1 = 5.0000V, output2 = 0.0000V -> ok"},
        {"01 06 00 25 5A A5", "01 06 00 25 5A A5", kv31::Unit::Raw, "station 1  write restart = 0x5AA5 (23205) -> ok"},
        // Registers outside the map, and functions the module does not have, told generically.
        {"01 03 01 00 00 02", "01 03 04 00 01 00 FF", kv31::Unit::Raw, "station 1  read 0x0100, 0x0101 -> 0x0100 = 0x0001 (1), 0x0101 = 0x00FF (255)"},
        {"01 01 00 13 00 25", "01 01 05 CD 6B B2 0E 1B", kv31::Unit::Raw, "station 1  read coils 0x0013 x37 -> 05 CD 6B B2 0E 1B"},
        {"01 02 00 C4 00 1A", "01 02 04 AC DB 35 02", kv31::Unit::Raw, "station 1  read discrete inputs 0x00C4 x26 -> 04 AC DB 35 02"},
        {"01 05 00 AC FF 00", "01 05 00 AC FF 00", kv31::Unit::Raw, "station 1  write single coil 0x00AC = ON -> ok"},
        {"01 05 00 AD 00 00", "01 05 00 AD 00 00", kv31::Unit::Raw, "station 1  write single coil 0x00AD = OFF -> ok"},
        {"01 0F 00 13 00 0A 02 CD 01", "01 0F 00 13 00 0A", kv31::Unit::Raw, "station 1  write multiple coils 0x0013 x10 = CD 01 -> ok"},
        {"01 17 00 03 00 03 00 0E 00 02 04 00 FF 00 FF", "01 17 06 00 FE 0A CD 00 01", kv31::Unit::Raw,
         "station 1  read/write multiple registers read 0x0003 x3, write 0x000E x2 -> 0x0003 = 0x00FE (254), 0x0004 = 0x0ACD (2765), 0x0005 = 0x0001 (1)"},
        // A read of more than a read may ask is told by its count, which explains the exception.
        {"01 03 00 00 00 7E", "01 83 03", kv31::Unit::Raw,
         "station 1  read holding registers 0x0000 x126 (a read may ask for 1 to 125) -> exception 3 (illegal data value)"},
        {"01 04 01 A4 FF FF", "01 84 03", kv31::Unit::Raw,
         "station 1  read input registers 0x01A4 x65535 (a read may ask for 1 to 125) -> exception 3 (illegal data value)"},
        {"01 03 01 A4 00 00", "01 83 03", kv31::Unit::Raw,
         "station 1  read holding registers 0x01A4 x0 (a read may ask for 1 to 125) -> exception 3 (illegal data value)"},
        {"01 01 00 00 07 D1", "01 81 03", kv31::Unit::Raw,
         "station 1  read coils 0x0000 x2001 (a read may ask for 1 to 2000) -> exception 3 (illegal data value)"},
    };
    for (const Row& row : rows) {
        Listener run;
        run.decoder.Feed(Cat({Rtu(row.request), Rtu(row.reply)}), 5000);
        ASSERT_EQ(Kinds(run.records), std::vector<K>{K::Exchange}) << row.line;
        const std::string line = monitor::Describer({}, row.unit).RecordLine(run.records[0]);
        EXPECT_EQ(line.substr(0, line.find("  (")), row.line);
    }
}

// kv31ctl --verbose: the line after each frame's hex, the reply's told with its request.
TEST(Meaning, EachFrameOfAnExchangeHasItsLine)
{
    const monitor::Describer describer({}, kv31::Unit::Volt);
    const Bytes write = Rtu("01 06 01 A4 1F 40");
    EXPECT_EQ(describer.FrameLine(write, {}), "station 1: write output1 = 5.0000V");
    EXPECT_EQ(describer.FrameLine(write, write), "station 1: ok");
    EXPECT_EQ(describer.FrameLine(write, Rtu("01 06 01 A4 1F 3F")), "station 1: echo output1 = 4.9994V");
    EXPECT_EQ(describer.FrameLine(Rtu("01 03 00 21 00 01"), Rtu("01 03 02 3A 7C")), "station 1: id = 14972");
    EXPECT_EQ(describer.FrameLine(Rtu("01 03 00 21 00 01"), Rtu("01 83 02")), "station 1: exception 2 (illegal data address)");
    EXPECT_EQ(describer.FrameLine(Rtu("01 03 00 21 00 01"), Rtu("01 03 04 00 01 00 02")),
              "station 1: reply that does not fit the request: 0x0001 (1), 0x0002 (2)");
    const Bytes spoilt = BadCrcOf(Rtu("01 03 02 3A 7C"));
    EXPECT_EQ(describer.FrameLine(Rtu("01 03 00 21 00 01"), spoilt), "station 1  frame with a bad CRC: " + GetHEXString(spoilt));
    EXPECT_EQ(describer.FrameLine(Rtu("01 03 00 21 00 01"), H("01 03 02")), "noise, 3 bytes: 01 03 02");
    // Coils: a single one's other echo, and many.
    EXPECT_EQ(describer.FrameLine(Rtu("01 05 00 AC 00 00"), Rtu("01 05 00 AC FF 00")), "station 1: echo 0x00AC = ON");
    EXPECT_EQ(describer.FrameLine(Rtu("01 05 00 AC 12 34"), {}), "station 1: write single coil 0x00AC = 0x1234 (4660)");
    EXPECT_EQ(describer.FrameLine(Rtu("01 0F 00 13 00 0A 02 CD 01"), Rtu("01 0F 00 14 00 0A")), "station 1: echo 0x0014 x10");
}

TEST(Meaning, OtherStationsAreToldGenerically)
{
    monitor::Describer describer;
    std::bitset<256> modules;
    modules.set(1);
    describer.SetModuleStations(modules);
    Listener run;
    run.decoder.Feed(Cat({Rtu("09 03 01 A4 00 01"), Rtu("09 03 02 1F 40"), Rtu("09 06 01 A4 00 07"), Rtu("09 06 01 A4 00 07")}), 5000);
    ASSERT_EQ(Kinds(run.records), (std::vector<K>{K::Exchange, K::Exchange}));
    EXPECT_EQ(describer.RecordLine(run.records[0]), "station 9  read holding registers 0x01A4 x1 -> 0x01A4 = 0x1F40 (8000)  (0.0 ms)");
    EXPECT_EQ(describer.RecordLine(run.records[1]), "station 9  write single register 0x01A4 = 0x0007 (7) -> ok  (0.0 ms)");

    // A function without a name by its number: two hexadecimal digits, upper case.
    for (const auto& [reply, name] : {std::pair{Rtu("09 89 01"), "function 0x09"}, std::pair{Rtu("09 EA 01"), "function 0x6A"}}) {
        Listener alone;
        alone.decoder.Feed(reply, 1000);
        alone.decoder.Idle(1'000'000);
        ASSERT_EQ(alone.records.size(), 1u) << GetHEXString(reply);
        EXPECT_NE(describer.RecordLine(alone.records[0]).find(name), std::string::npos) << describer.RecordLine(alone.records[0]);
    }
}

// ---- Faults on the line --------------------------------------------------------------------------

const Bytes kReadId = Rtu("01 03 00 21 00 01");
const Bytes kIdReply = Rtu("01 03 02 3A 7C");
const Bytes kWrite3 = Rtu("03 06 01 A4 1F 40");
const Bytes kRead9 = Rtu("09 04 00 00 00 02");
const Bytes kReply9 = Rtu("09 04 04 00 0A 00 0B");

Bytes WithoutByte(Bytes frame, std::size_t at)
{
    frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(at));
    return frame;
}

struct FaultCase {
    const char* name;
    // The line: pieces, each with the milliseconds it came at.
    std::vector<std::pair<Bytes, int>> line;
    std::vector<K> records;
    std::vector<std::string> texts; // in the lines of the records, in order
};

std::vector<FaultCase> FaultCases()
{
    return {
        {"ReplyWithABadCrc", {{kReadId, 0}, {BadCrcOf(kIdReply), 10}, {kReadId, 100}, {kIdReply, 110}}, {K::BadReply, K::Exchange},
         {"read id -> reply with a bad CRC: 01 03 02 3A 7C", "read id -> id = 14972"}},
        {"RequestWithoutReply", {{kReadId, 0}, {kReadId, 100}, {kIdReply, 110}}, {K::NoReply, K::Exchange}, {"read id -> no reply", "id = 14972"}},
        {"Exception", {{Rtu("01 03 00 99 00 01"), 0}, {Rtu("01 83 02"), 10}, {kReadId, 100}, {kIdReply, 110}}, {K::Exchange, K::Exchange},
         {"read 0x0099 -> exception 2 (illegal data address)", "id = 14972"}},
        {"NoiseBeforeAndBetweenFrames",
         {{H("FF 00 13"), 0}, {kReadId, 5}, {kIdReply, 10}, {H("00 55"), 50}, {kReadId, 100}, {kIdReply, 110}},
         {K::Noise, K::Exchange, K::Noise, K::Exchange},
         {"noise, 3 bytes: FF 00 13", "id = 14972", "noise, 2 bytes: 00 55", "id = 14972"}},
        {"TwoStationsOnOneLine", {{kReadId, 0}, {kIdReply, 10}, {kRead9, 50}, {kReply9, 60}, {kReadId, 100}, {kIdReply, 110}},
         {K::Exchange, K::Exchange, K::Exchange}, {"station 1  read id", "station 9  read input registers 0x0000 x2 -> 0x0000 = 0x000A (10), 0x0001 = 0x000B (11)", "station 1"}},
        {"AFrameCutByALostByte", {{WithoutByte(kReadId, 3), 0}, {kIdReply, 10}, {kReadId, 100}, {kIdReply, 110}},
         {K::Noise, K::Unrequested, K::Exchange}, {"noise, 7 bytes: 01 03 00 00 01 D4 00", "reply without a request: read holding registers: 0x3A7C (14972)", "id = 14972"}},
        {"AWriteEchoedAtOnceIsAnswered", {{kWrite3, 0}, {kWrite3, 12}, {kReadId, 100}, {kIdReply, 110}}, {K::Exchange, K::Exchange},
         {"station 3  write output1 = 8000 -> ok", "id = 14972"}},
        // A slow module's echo, well inside the reply timeout, is still the echo.
        {"AWriteEchoedAfter60Ms", {{kWrite3, 0}, {kWrite3, 60}, {kReadId, 100}, {kIdReply, 110}}, {K::Exchange, K::Exchange},
         {"station 3  write output1 = 8000 -> ok  (60.0 ms)", "id = 14972"}},
        // The master writes again after each reply timeout and station 3 never answers: each
        // write is a request.
        {"AWriteRepeatedToASilentStation", {{kWrite3, 0}, {kWrite3, 1100}, {kWrite3, 2200}}, {K::NoReply, K::NoReply, K::NoReply},
         {"write output1 = 8000 -> no reply", "no reply", "no reply"}},
        // A reply that begins after the reply timeout answers nothing.
        {"AReplyAfterTheReplyTimeout", {{kReadId, 0}, {kIdReply, 1100}}, {K::NoReply, K::Unrequested}, {"read id -> no reply", "reply without a request"}},
        // A read of 17 to 24 bits has a reply of a request's length: after its request, it is
        // the reply.
        {"AReadOf20CoilsAnsweredWithARequestsLength", {{Rtu("07 01 00 00 00 14"), 0}, {Rtu("07 01 03 CD 6B 05"), 10}}, {K::Exchange}, {"station 7"}},
        {"AReadOf24InputsAnsweredWithARequestsLength", {{Rtu("07 02 00 00 00 18"), 0}, {Rtu("07 02 03 AC DB 35"), 10}, {kReadId, 100}, {kIdReply, 110}},
         {K::Exchange, K::Exchange}, {"station 7", "id = 14972"}},
        // Functions whose lengths are told inside their frames.
        {"ReadDeviceIdentification",
         {{Rtu("05 2B 0E 01 00"), 0}, {Rtu("05 2B 0E 01 01 00 00 02 00 03 41 42 43 01 02 58 59"), 10}, {kReadId, 100}, {kIdReply, 110}},
         {K::Exchange, K::Exchange}, {"station 5  read device identification 0E 01 00 -> 0E 01 01 00 00 02 00 03 41 42 43 01 02 58 59", "id = 14972"}},
        {"ReadFileRecord", {{Rtu("05 14 07 06 00 04 00 01 00 02"), 0}, {Rtu("05 14 06 05 06 0D FE 00 20"), 10}, {kReadId, 100}, {kIdReply, 110}},
         {K::Exchange, K::Exchange}, {"station 5  read file record 07 06 00 04 00 01 00 02 -> 06 05 06 0D FE 00 20", "id = 14972"}},
        {"ReadFifoQueue", {{Rtu("05 18 04 DE"), 0}, {Rtu("05 18 00 06 00 02 01 B8 12 84"), 10}, {Rtu("05 AB 01"), 50}, {kReadId, 100}, {kIdReply, 110}},
         {K::Exchange, K::Unrequested, K::Exchange}, {"station 5  read FIFO queue 04 DE -> 00 06 00 02 01 B8 12 84", "exception 1", "id = 14972"}},
        // A reply with a bad CRC is told as such whatever follows once the line was quiet.
        {"AReplyWithABadCrcAndAByteLater", {{kReadId, 0}, {BadCrcOf(kIdReply), 10}, {H("FF"), 210}}, {K::BadReply, K::Noise},
         {"read id -> reply with a bad CRC", "noise, 1 bytes: FF"}},
        // Records come in time order: a request that goes unanswered before the stray reply
        // after it.
        {"AStrayReplyAfterARequestThatGoesUnanswered", {{Rtu("02 03 00 21 00 01"), 0}, {kIdReply, 10}, {kReadId, 100}, {kIdReply, 110}},
         {K::NoReply, K::Unrequested, K::Exchange}, {"station 2  read holding registers 0x0021 x1 -> no reply", "reply without a request", "id = 14972"}},
        {"NoiseAfterARequestThatGoesUnanswered", {{Rtu("02 03 00 21 00 01"), 0}, {H("FF FF"), 10}, {kReadId, 100}, {kIdReply, 110}},
         {K::NoReply, K::Noise, K::Exchange}, {"station 2  read holding registers 0x0021 x1 -> no reply", "noise, 2 bytes", "id = 14972"}},
        // A broadcast expects no reply; where a module answers it all the same, it is paired.
        {"ABroadcast", {{Rtu("00 06 01 A4 1F 40"), 0}, {kReadId, 100}, {kIdReply, 110}}, {K::Broadcast, K::Exchange},
         {"station 0  write single register 0x01A4 = 0x1F40 (8000) -> broadcast, no reply expected", "id = 14972"}},
        {"ABroadcastAnswered", {{Rtu("00 03 00 21 00 01"), 0}, {kIdReply, 10}}, {K::Exchange}, {"station 0  read holding registers 0x0021 x1 -> 0x0021 = 0x3A7C (14972)"}},
        // What random bytes could pass for a frame that no device sends stays noise.
        {"AFrameOfAReservedStation", {{Rtu("F8 03 02 3A 7C"), 0}, {kReadId, 100}, {kIdReply, 110}}, {K::Noise, K::Exchange}, {"noise, 7 bytes", "id = 14972"}},
        {"AnExceptionNoDeviceSends", {{kReadId, 0}, {Rtu("01 83 9F"), 10}, {kReadId, 100}, {kIdReply, 110}}, {K::NoReply, K::Noise, K::Exchange},
         {"read id -> no reply", "noise, 5 bytes", "id = 14972"}},
        // A coil is written with 0xFF00 (on) or 0x0000 (off) and nothing else: another value is
        // no write, nor the echo of one, even where its CRC checks.
        {"AWriteOfACoilWithAValueNoDeviceSends", {{Rtu("01 05 00 10 12 34"), 0}, {kReadId, 100}, {kIdReply, 110}}, {K::Noise, K::Exchange},
         {"noise, 8 bytes: 01 05 00 10 12 34", "id = 14972"}},
        {"AnEchoOfACoilWithAValueNoDeviceSends", {{Rtu("01 05 00 10 FF 00"), 0}, {Rtu("01 05 00 10 12 34"), 10}, {kReadId, 100}, {kIdReply, 110}},
         {K::NoReply, K::Noise, K::Exchange}, {"write single coil", "noise, 8 bytes: 01 05 00 10 12 34", "id = 14972"}},
        {"AWriteOfACoilOnAndOff", {{Rtu("01 05 00 10 FF 00"), 0}, {Rtu("01 05 00 10 FF 00"), 10}, {Rtu("01 05 00 11 00 00"), 100}, {Rtu("01 05 00 11 00 00"), 110}},
         {K::Exchange, K::Exchange}, {"write single coil", "write single coil"}},
        // Replies of the right station and function that do not fit what was asked.
        {"AReadAnsweredWithMoreRegisters", {{kReadId, 0}, {Rtu("01 03 04 00 01 00 02"), 10}, {kReadId, 100}, {kIdReply, 110}},
         {K::WrongReply, K::Exchange}, {"read id -> reply that does not fit the request: 0x0001 (1), 0x0002 (2)", "id = 14972"}},
        {"AReadAnsweredWithFewerRegisters", {{Rtu("01 03 00 21 00 02"), 0}, {kIdReply, 10}}, {K::WrongReply},
         {"read id, stop -> reply that does not fit the request: 0x3A7C (14972)"}},
        {"AWriteOfRegistersAnsweredForOthers", {{Rtu("01 10 01 A4 00 01 02 1F 40"), 0}, {Rtu("01 10 01 A5 00 01"), 10}}, {K::WrongReply},
         {"write output1 = 8000 -> reply that does not fit the request: echo 0x01A5 x1"}},
        {"AFrameWithABadCrcThatAnswersNothing", {{BadCrcOf(kIdReply), 0}, {kReadId, 100}, {kIdReply, 110}}, {K::BadCrc, K::Exchange},
         {"station 1  frame with a bad CRC", "id = 14972"}},
        // A reply whose first 8 bytes check as a read request: where a reply is expected, the
        // reply is read whole.
        {"AReplyWhoseFirstBytesCheckAsARequest", {{Rtu("01 03 01 A4 00 02"), 0}, {H("01 03 04 04 0C 00 00 3B 00"), 10}}, {K::Exchange},
         {"read output1, output2 -> output1 = 1036, output2 = 0"}},
        // ... also when an adapter hands over its last byte 30 ms after the rest.
        {"AReplyInPiecesWhoseFirstBytesCheckAsARequest", {{Rtu("01 03 01 A4 00 02"), 0}, {H("01 03 04 04 0C 00 00 3B"), 10}, {H("00"), 40}},
         {K::Exchange}, {"read output1, output2 -> output1 = 1036, output2 = 0"}},
        // A request after an unanswered one of its station and function, whose bytes announce a
        // long reply: it is still a request.
        {"ARequestWhereAReplyWasExpected", {{kReadId, 0}, {Rtu("01 03 7F 00 00 01"), 100}, {Rtu("01 83 02"), 110}}, {K::NoReply, K::Exchange},
         {"read id -> no reply", "read 0x7F00 -> exception 2 (illegal data address)"}},
        // Garbage that announces a long frame (a write of 240 bytes) holds until the line is
        // quiet; then the frames behind it are found.
        {"GarbageAnnouncingALongFrame", {{H("01 10 00 00 00 78 F0"), 0}, {kReadId, 5}, {kIdReply, 10}}, {K::Noise, K::Exchange},
         {"noise, 7 bytes: 01 10 00 00 00 78 F0", "id = 14972"}},
    };
}

class LineFaults : public testing::TestWithParam<FaultCase> {};

void Check(const FaultCase& c, const std::vector<Record>& records, const std::string& how)
{
    ASSERT_EQ(Kinds(records), c.records) << how;
    for (std::size_t i = 1; i < records.size(); ++i)
        EXPECT_LE(records[i - 1].At(), records[i].At()) << how << ": records out of time order at " << i;
    // Stations 1 and 3 are modules; station 9 is another device on the bus.
    monitor::Describer describer;
    std::bitset<256> modules;
    modules.set(1).set(3);
    describer.SetModuleStations(modules);
    for (std::size_t i = 0; i < records.size() && i < c.texts.size(); ++i) {
        const std::string line = describer.RecordLine(records[i]);
        EXPECT_NE(line.find(c.texts[i]), std::string::npos) << how << ": " << line;
    }
}

TEST_P(LineFaults, GiveTheRightReportAndTheFramesAfterThemDecode)
{
    const FaultCase& c = GetParam();
    Listener run;
    int last = 0;
    for (const auto& [bytes, ms] : c.line) {
        run.decoder.Idle(ms * TimeUs{1000});
        run.decoder.Feed(bytes, ms * TimeUs{1000});
        last = ms;
    }
    run.decoder.Finish((last + 1000) * TimeUs{1000});
    Check(c, run.records, "as the pieces came");
    EXPECT_EQ(run.decoder.Held(), 0u);
}

// Pieces cut anywhere, as a USB adapter hands them over, and no Idle until the end: the frames
// are found by their lengths and CRCs, the quiet between them by their times.
TEST_P(LineFaults, DecodeTheSameFromPiecesSplitAtEveryByteWithoutGaps)
{
    const FaultCase& c = GetParam();
    std::size_t total = 0;
    for (const auto& piece : c.line)
        total += piece.first.size();
    for (std::size_t split = 0; split <= total; ++split) {
        Listener run;
        std::size_t at = 0;
        for (const auto& [bytes, ms] : c.line) {
            const std::size_t cut = split > at && split < at + bytes.size() ? split - at : 0;
            run.decoder.Feed(bytes.data(), cut, ms * TimeUs{1000});
            run.decoder.Feed(bytes.data() + cut, bytes.size() - cut, ms * TimeUs{1000});
            at += bytes.size();
        }
        run.decoder.Finish(10'000'000);
        Check(c, run.records, "split at " + std::to_string(split));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LineFaults, testing::ValuesIn(FaultCases()), [](const testing::TestParamInfo<FaultCase>& p) { return p.param.name; });

// The line falls quiet: what it carried is told without waiting for more bytes or the end.
TEST(TrafficDecoder, AQuietLineTellsWhatItCarriedWithoutWaitingForMore)
{
    struct C {
        const char* name;
        std::vector<std::pair<Bytes, int>> line; // pieces and their milliseconds
        int idleMs;                              // the quiet is told at
        std::vector<K> records;                  // what has come by then
    };
    const C cases[] = {
        {"noise", {{H("FF 00 13"), 0}}, 100, {K::Noise}},
        {"noise, not yet 3.5 characters after it", {{H("FF 00 13"), 0}}, 2, {}},
        {"a reply with a bad CRC", {{kReadId, 0}, {BadCrcOf(kIdReply), 10}}, 100, {K::BadReply}},
        {"a frame with a bad CRC", {{BadCrcOf(kIdReply), 0}}, 100, {K::BadCrc}},
        {"a request past its reply timeout", {{kReadId, 0}}, 1100, {K::NoReply}},
        {"a request within its reply timeout", {{kReadId, 0}}, 900, {}},
        {"a broadcast past its reply timeout", {{Rtu("00 06 01 A4 1F 40"), 0}}, 1100, {K::Broadcast}},
    };
    for (const C& c : cases) {
        Listener run;
        for (const auto& [bytes, ms] : c.line)
            run.decoder.Feed(bytes, ms * TimeUs{1000});
        run.decoder.Idle(c.idleMs * TimeUs{1000});
        EXPECT_EQ(Kinds(run.records), c.records) << c.name;
        EXPECT_TRUE(c.records.empty() || run.decoder.Held() == 0) << c.name;
    }
}

// The reply timeout is the caller's: a slow master's repeat of a write is its echo under the
// default, and two writes under 50 ms.
TEST(TrafficDecoder, TheReplyTimeoutTellsAnEchoFromTheMasterAskingAgain)
{
    for (const TimeUs timeout : {TimeUs{1'000'000}, TimeUs{50'000}}) {
        monitor::DecoderOptions options;
        options.replyTimeoutUs = timeout;
        Listener run(options);
        run.decoder.Feed(kWrite3, 0);
        run.decoder.Feed(kWrite3, 60'000);
        run.decoder.Finish(2'000'000);
        const std::vector<K> expected = timeout > 60'000 ? std::vector<K>{K::Exchange} : std::vector<K>{K::NoReply, K::NoReply};
        EXPECT_EQ(Kinds(run.records), expected) << timeout;
    }
}

// More bytes in one read than the line's pace could carry since the last (a pseudo-terminal,
// a device server, a wrong --baud): none is dated before what came earlier.
TEST(TrafficDecoder, BytesDatedBackAtTheLinesPaceNeverGoBeforeTheLastOnes)
{
    Listener run;
    run.decoder.Feed(kReadId, 10'000);
    run.decoder.Feed(Cat({kIdReply, kReadId, kIdReply}), 12'000, 1146);
    run.decoder.Finish(20'000);
    ASSERT_EQ(Kinds(run.records), (std::vector<K>{K::Exchange, K::Exchange}));
    for (const Record& r : run.records)
        EXPECT_GE(*r.ReplyUs(), 0);
    EXPECT_LE(run.records[0].At(), run.records[1].At());
    for (std::size_t i = 1; i < run.pieces.size(); ++i)
        EXPECT_LE(run.pieces[i - 1].at, run.pieces[i].at) << i;
    EXPECT_EQ(run.pieces.back().at, 12'000);
}

TEST(TrafficDecoder, HoldsItsBoundUnderAFloodAndGoesOnAfterIt)
{
    Listener run;
    std::mt19937 random(7);
    std::size_t noise = 0;
    run.decoder.onRecord = [&](const Record& r) {
        if (r.kind == K::Noise || r.kind == K::BadCrc)
            noise += r.reply->wire.size();
        EXPECT_LE(r.reply ? r.reply->wire.size() : 0u, modbus::kRtuMaxBytes);
        // Only frames a device could send are taken out of random bytes.
        for (const std::optional<Piece>& p : {r.request, r.reply}) {
            if (!p || r.kind == K::Noise)
                continue;
            EXPECT_LE(p->wire[0], 247) << GetHEXString(p->wire);
            if (p->kind == Piece::Kind::Reply && (p->wire[1] & 0x80)) {
                const std::uint8_t code = p->wire[2];
                EXPECT_TRUE((code >= 1 && code <= 6) || code == 8 || code == 10 || code == 11) << GetHEXString(p->wire);
                EXPECT_TRUE(code == 1 || modbus::KnownFunction(static_cast<std::uint8_t>(p->wire[1] & 0x7F))) << GetHEXString(p->wire);
            }
        }
        run.records.push_back(r);
    };
    Bytes junk(1 << 20);
    for (std::uint8_t& b : junk)
        b = static_cast<std::uint8_t>(random() & 0xFF);
    for (std::size_t at = 0; at < junk.size(); at += 4096) {
        run.decoder.Feed(junk.data() + at, 4096, static_cast<TimeUs>(at));
        ASSERT_LE(run.decoder.Held(), modbus::LineFramer::kDefaultCapacity);
    }
    run.decoder.Idle(10'000'000'000);
    run.records.clear();
    run.decoder.Feed(Cat({kReadId, kIdReply}), 20'000'000'000);
    run.decoder.Idle(30'000'000'000);
    ASSERT_FALSE(run.records.empty());
    EXPECT_EQ(run.records.back().kind, K::Exchange);
    EXPECT_EQ(run.records.back().reply->wire, kIdReply);
}

TEST(TrafficDecoder, EveryPieceIsPassedOnInLineOrderWithTheTimeOfItsLastByte)
{
    Listener run;
    run.decoder.Feed(H("FF"), 1000);
    run.decoder.Feed(Bytes(kReadId.begin(), kReadId.begin() + 3), 2000);
    run.decoder.Feed(Bytes(kReadId.begin() + 3, kReadId.end()), 3000);
    run.decoder.Feed(kIdReply, 9000);
    ASSERT_EQ(run.pieces.size(), 3u);
    EXPECT_EQ(run.pieces[0].kind, Piece::Kind::Noise);
    EXPECT_EQ(run.pieces[0].at, 1000);
    EXPECT_EQ(run.pieces[1].kind, Piece::Kind::Request);
    EXPECT_EQ(run.pieces[1].at, 3000);
    EXPECT_EQ(run.pieces[2].kind, Piece::Kind::Reply);
    ASSERT_EQ(run.records.size(), 2u);
    EXPECT_EQ(run.records[1].ReplyUs(), 6000);

    // Gathered: the bytes of a request and its reply read at once are dated back from the last
    // one at the line's pace.
    run.decoder.Feed(Cat({kReadId, kIdReply}), 50'000, 100);
    ASSERT_EQ(run.records.size(), 3u);
    EXPECT_EQ(run.records[2].request->at, 50'000 - 7 * 100);
    EXPECT_EQ(run.records[2].ReplyUs(), 700);
}

// ---- Captures ------------------------------------------------------------------------------------

TEST(Pcap, RecordsComeBackAsWrittenUnderTheHeaderSniffersUse)
{
    const std::string path = (std::filesystem::temp_directory_path() / ("kv31-monitor-" + std::to_string(::getpid()) + ".pcap")).string();
    std::string error;
    monitor::PcapWriter writer;
    ASSERT_TRUE(writer.Open(path, error)) << error;
    const std::vector<std::pair<Bytes, TimeUs>> records = {{kReadId, 1'700'000'000'123'456}, {kIdReply, 1'700'000'000'133'999}, {H("FF"), 1'700'000'001'000'000}};
    for (const auto& [bytes, at] : records)
        ASSERT_TRUE(writer.Write(bytes, at));
    ASSERT_TRUE(writer.Close());

    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(file.size(), 24u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 24), H("D4 C3 B2 A1 02 00 04 00 00 00 00 00 00 00 00 00 FF FF 00 00 93 00 00 00"));
    EXPECT_EQ(Bytes(file.begin() + 24, file.begin() + 40), H("00 F1 53 65 40 E2 01 00 08 00 00 00 08 00 00 00"));

    monitor::PcapReader reader;
    ASSERT_TRUE(reader.Open(path, error)) << error;
    for (const auto& [bytes, at] : records) {
        const std::optional<monitor::PcapRecord> r = reader.Next(error);
        ASSERT_TRUE(r) << error;
        EXPECT_EQ(r->bytes, bytes);
        EXPECT_EQ(r->at, at);
    }
    EXPECT_FALSE(reader.Next(error));
    EXPECT_TRUE(error.empty()) << error;

    // A capture cut inside a record says so; another link type is refused.
    std::filesystem::resize_file(path, file.size() - 1);
    ASSERT_TRUE(reader.Open(path, error));
    std::optional<monitor::PcapRecord> r;
    while ((r = reader.Next(error))) {
    }
    EXPECT_EQ(error, "the capture ends inside a record");
    std::string other = file.substr(0, 24);
    other[20] = 1; // Ethernet
    std::ofstream(path, std::ios::binary) << other;
    EXPECT_FALSE(reader.Open(path, error));
    EXPECT_NE(error.find("link type 1,"), std::string::npos) << error;
    std::filesystem::remove(path);
}

TEST(ReplyTimes, MedianAndLargestOfAFewAreExact)
{
    const struct {
        std::vector<std::int64_t> us;
        std::int64_t median, largest;
    } cases[] = {
        {{1, 2, 3, 40, 5}, 3, 40},
        {{800, 200}, 500, 800},   // the mean of the two middle ones
        {{7}, 7, 7},
        {{-5, 0, 9}, 0, 9},       // a time before its request counts as none
        // Times that share a bucket wider than a microsecond: never told beyond those seen.
        {{10'000, 10'000, 10'000}, 10'000, 10'000},
        {{4'000, 10'000, 10'000}, 10'000, 10'000},
        {{3'600'000'000}, 3'600'000'000, 3'600'000'000},
    };
    for (const auto& c : cases) {
        monitor::ReplyTimes times;
        for (const std::int64_t us : c.us)
            times.Add(us);
        EXPECT_EQ(times.MedianUs(), c.median);
        EXPECT_EQ(times.LargestUs(), c.largest);
    }
    EXPECT_EQ(monitor::ReplyTimes().MedianUs(), std::nullopt);
}

TEST(ReplyTimes, ManyTimesAreHeldInFewBucketsAndTheMedianStaysClose)
{
    std::mt19937_64 random(7);
    // Reply times of a slow line: 5 ms to 2 s, with a few far out.
    std::lognormal_distribution<double> spread(std::log(20'000.0), 1.0);
    monitor::ReplyTimes times;
    std::vector<std::int64_t> all;
    for (int i = 0; i < 1'000'000; ++i) {
        const auto us = static_cast<std::int64_t>(spread(random));
        times.Add(us);
        all.push_back(us);
    }
    times.Add(3'600'000'000); // an hour late
    all.push_back(3'600'000'000);
    std::sort(all.begin(), all.end());
    const double exact = static_cast<double>(all[all.size() / 2 - 1] + all[all.size() / 2]) / 2;
    EXPECT_NEAR(static_cast<double>(*times.MedianUs()), exact, exact * 0.002);
    EXPECT_EQ(times.LargestUs(), 3'600'000'000);
    EXPECT_EQ(times.Count(), 1'000'001);
    EXPECT_LT(times.Buckets(), 12'000u) << "a bucket a distinct time";
}

} // namespace
