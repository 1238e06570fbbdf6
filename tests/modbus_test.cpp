// The framing room: every frame of a table, in both encodings and as request and as reply, cut
// out of a stream split at every byte; the length table against frames built by hand; what the
// stream framer refuses, and the bound on what it holds.
#include "frame_bytes.h"
#include "mbap.h"
#include "rtu.h"
#include "stream.h"

#include <gtest/gtest.h>

namespace {

using modbus::Direction;
using modbus::Encoding;
using modbus::Frame;
using modbus::StreamFramer;
using Status = StreamFramer::Status;

// A PDU from its hex text: the function, then the data.
modbus::Pdu P(const char* hex)
{
    const Bytes b = H(hex);
    return {b.front(), Bytes(b.begin() + 1, b.end())};
}

Bytes Words(std::size_t count)
{
    Bytes data;
    for (std::size_t i = 0; i < count; ++i)
        modbus::PutWord(data, static_cast<std::uint16_t>(0x1000 + i));
    return data;
}

struct Row {
    const char* name;
    Direction direction;
    Frame frame;
};

std::vector<Row> Rows()
{
    modbus::Pdu longest{0x03, {250}}; // 125 registers: the longest read reply
    const Bytes words = Words(125);
    longest.data.insert(longest.data.end(), words.begin(), words.end());
    modbus::Pdu writeTwo = P("10 01 A4 00 02 04");
    const Bytes two = Words(2);
    writeTwo.data.insert(writeTwo.data.end(), two.begin(), two.end());
    return {
        {"ReadHolding", Direction::Request, {1, 7, P("03 00 21 00 01")}},
        {"ReadInput", Direction::Request, {5, 8, P("04 00 00 00 08")}},
        {"WriteSingle", Direction::Request, {1, 9, P("06 01 A4 1F 40")}},
        {"WriteMultiple", Direction::Request, {2, 10, writeTwo}},
        {"ReadCoils", Direction::Request, {17, 11, P("01 00 13 00 25")}},
        {"WriteCoils", Direction::Request, {17, 12, P("0F 00 13 00 0A 02 CD 01")}},
        {"ReportServerIdAlone", Direction::Request, {3, 13, P("11")}},
        {"MaskWrite", Direction::Request, {3, 14, P("16 00 04 00 F2 00 25")}},
        {"ReadWriteMultiple", Direction::Request, {3, 15, P("17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF")}},
        {"ReadReply", Direction::Reply, {1, 7, P("03 02 3A 7C")}},
        {"LongestReadReply", Direction::Reply, {1, 0xFFFF, longest}},
        {"WriteEcho", Direction::Reply, {1, 9, P("06 01 A4 1F 40")}},
        {"WriteMultipleReply", Direction::Reply, {2, 10, P("10 01 A4 00 02")}},
        {"Exception", Direction::Reply, {1, 7, P("83 02")}},
        {"ExceptionOfAnUnknownFunction", Direction::Reply, {1, 7, P("C1 01")}},
        {"ReadCoilsReply", Direction::Reply, {17, 11, P("01 03 CD 6B 05")}},
        {"ReportServerIdReply", Direction::Reply, {3, 13, P("11 03 4B FF 01")}},
        {"ExceptionStatusReply", Direction::Reply, {3, 16, P("07 6D")}},
        // Lengths told inside the frame: a byte count, a byte count in a word, a list of objects.
        {"ReadFileRecord", Direction::Request, {4, 17, P("14 07 06 00 04 00 01 00 02")}},
        {"ReadFileRecordReply", Direction::Reply, {4, 17, P("14 0C 05 06 0D FE 00 20 05 06 33 CD 00 40")}},
        {"ReadFifo", Direction::Request, {4, 18, P("18 04 DE")}},
        {"ReadFifoReply", Direction::Reply, {4, 18, P("18 00 06 00 02 01 B8 12 84")}},
        {"ReadDeviceId", Direction::Request, {4, 19, P("2B 0E 01 00")}},
        {"ReadDeviceIdReply", Direction::Reply, {4, 19, P("2B 0E 01 01 00 00 03 00 03 41 42 43 01 02 58 59 02 04 31 2E 30 30")}},
        {"ReadDeviceIdReplyWithoutObjects", Direction::Reply, {4, 20, P("2B 0E 04 01 00 00 00")}},
        {"ReadDeviceIdException", Direction::Reply, {4, 21, P("AB 02")}},
    };
}

Bytes Encode(Encoding encoding, const Frame& frame)
{
    return encoding == Encoding::Rtu ? modbus::EncodeRtu(frame) : modbus::EncodeMbap(frame);
}

// What a frame decodes to: RTU carries no transaction.
Frame Expected(Encoding encoding, Frame frame)
{
    if (encoding == Encoding::Rtu)
        frame.transaction = 0;
    return frame;
}

struct Case {
    Encoding encoding;
    Row row;
};

class EveryFrameSplitAtEveryByte : public testing::TestWithParam<Case> {};

TEST_P(EveryFrameSplitAtEveryByte, IsCutWholeOnceItsLastByteHasCome)
{
    const Case& c = GetParam();
    const Bytes wire = Encode(c.encoding, c.row.frame);
    // Two frames back to back: the first must end exactly where the second begins.
    const Bytes stream = [&] {
        Bytes twice = wire;
        twice.insert(twice.end(), wire.begin(), wire.end());
        return twice;
    }();
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        StreamFramer framer(c.encoding, c.row.direction);
        std::vector<Frame> cut;
        for (const auto& [from, to] : {std::pair{std::size_t{0}, split}, std::pair{split, stream.size()}}) {
            ASSERT_EQ(framer.Feed(stream.data() + from, to - from), to - from);
            for (StreamFramer::Cut next = framer.Next(); next.status != Status::NeedMore; next = framer.Next()) {
                ASSERT_EQ(next.status, Status::Frame) << "split at " << split << ": " << next.why;
                EXPECT_EQ(next.wire, wire) << "split at " << split;
                cut.push_back(next.frame);
            }
            // Nothing is cut before the first frame's last byte has come.
            EXPECT_EQ(cut.size(), to / wire.size()) << "after " << to << " bytes, split at " << split;
        }
        ASSERT_EQ(cut.size(), 2u) << "split at " << split;
        EXPECT_EQ(cut[0], Expected(c.encoding, c.row.frame));
        EXPECT_EQ(cut[1], Expected(c.encoding, c.row.frame));
        EXPECT_EQ(framer.Buffered(), 0u);
    }
}

TEST_P(EveryFrameSplitAtEveryByte, EncodesAndDecodesBackToItself)
{
    const Case& c = GetParam();
    const Bytes wire = Encode(c.encoding, c.row.frame);
    const std::optional<Frame> back = c.encoding == Encoding::Rtu ? modbus::DecodeRtu(wire) : modbus::DecodeMbap(c.row.direction, wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Expected(c.encoding, c.row.frame));
    const std::size_t length = c.encoding == Encoding::Rtu ? modbus::RtuLength(c.row.direction, wire) : modbus::MbapLength(c.row.direction, wire);
    EXPECT_EQ(length, wire.size());
}

std::vector<Case> Cases()
{
    std::vector<Case> all;
    for (Encoding e : {Encoding::Rtu, Encoding::Mbap})
        for (const Row& row : Rows())
            all.push_back({e, row});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Table, EveryFrameSplitAtEveryByte, testing::ValuesIn(Cases()), [](const auto& row) {
    return std::string(row.param.encoding == Encoding::Rtu ? "Rtu" : "Mbap") + row.param.row.name;
});

TEST(RtuCrc, CoversAStreamOfAnyLength)
{
    // The framing room's CRC has no count limit of its own: a buffer past 32767 bytes gets the
    // CRC of all of it.
    for (std::size_t size : {std::size_t{6}, std::size_t{32767}, std::size_t{40000}}) {
        Bytes data(size, 0x5A);
        data.back() = 0x01; // a last byte the CRC must see
        modbus::AppendCrc(data);
        EXPECT_TRUE(CrcChecks(data.data(), data.size())) << size << " bytes";
    }
}

// ---- The length table against frames as the module's protocol writes them ----------------

TEST(LengthTable, KnowsTheModulesFramesBothWays)
{
    struct L {
        Direction d;
        const char* head;
        std::size_t rtu;
    };
    const L rows[] = {
        {Direction::Request, "01 03", 8},     {Direction::Request, "01 04", 8},      {Direction::Request, "01 06", 8},
        {Direction::Request, "01 10 01 A4 00 02", 0}, // the byte count is not in yet
        {Direction::Request, "01 10 01 A4 00 02 04", 13}, {Direction::Reply, "01 03", 0}, {Direction::Reply, "01 03 0A", 15},
        {Direction::Reply, "01 06", 8},       {Direction::Reply, "01 10", 8},       {Direction::Reply, "01 83", 5},
        {Direction::Reply, "01 C1", 5},       {Direction::Request, "01 83", modbus::kUnknownLength},
        {Direction::Request, "01 41", modbus::kUnknownLength}, {Direction::Request, "01", 0},
        // Read file record and read FIFO queue: a byte count, in a word for the FIFO's reply.
        {Direction::Request, "01 14", 0}, {Direction::Request, "01 14 07", 12}, {Direction::Reply, "01 14 0C", 17},
        {Direction::Request, "01 18", 6}, {Direction::Reply, "01 18 00", 0}, {Direction::Reply, "01 18 00 06", 12},
        {Direction::Reply, "01 18 01 00", 262}, // longer than Modbus allows, told at once
        // Read device identification: MEI type 0x0E only; its reply is as long as its objects.
        {Direction::Request, "01 2B", 0}, {Direction::Request, "01 2B 0E", 7}, {Direction::Request, "01 2B 0D", modbus::kUnknownLength},
        {Direction::Reply, "01 2B 0D", modbus::kUnknownLength}, {Direction::Reply, "01 2B 0E 01 01 00 00", 0},
        {Direction::Reply, "01 2B 0E 01 01 00 00 00", 10}, {Direction::Reply, "01 2B 0E 01 01 00 00 02 00 03 41 42", 0},
        {Direction::Reply, "01 2B 0E 01 01 00 00 02 00 03 41 42 43 01", 0}, {Direction::Reply, "01 2B 0E 01 01 00 00 02 00 03 41 42 43 01 02", 19},
        {Direction::Reply, "01 2B 0E 01 01 00 00 05 00 FF", 267}, // too long after one object: no wait for the rest
    };
    for (const L& r : rows)
        EXPECT_EQ(modbus::RtuLength(r.d, H(r.head)), r.rtu) << r.head;
}

TEST(LengthTable, AReadsReplyCarriesTwoBytesARegisterAndOneEightBits)
{
    struct C {
        std::uint8_t function;
        std::uint16_t count;
        std::size_t bytes;
    };
    const C rows[] = {{0x03, 1, 2}, {0x04, 125, 250}, {0x01, 1, 1}, {0x01, 8, 1}, {0x01, 9, 2}, {0x02, 2000, 250}, {0x06, 1, 0}};
    for (const C& c : rows)
        EXPECT_EQ(modbus::ReadReplyByteCount(c.function, c.count), c.bytes) << int{c.function} << " x" << c.count;
}

// ---- Whether a reply confirms its request ----------------------------------------------------

TEST(Confirms, AReadByItsByteCountAWriteByItsEchoAMultipleWriteByAddressAndCount)
{
    struct C {
        const char* request; // PDUs in hex, function first
        const char* reply;
        bool confirms;
    };
    const C rows[] = {
        {"03 00 21 00 02", "03 04 3A 7C 00 01", true},
        {"03 00 21 00 02", "03 02 3A 7C", false},
        {"01 00 00 00 09", "01 02 FF 01", true},
        {"01 00 00 00 09", "01 01 FF", false},
        {"06 01 A4 12 34", "06 01 A4 12 34", true},
        {"06 01 A4 12 34", "06 01 A4 12 35", false}, // another value
        {"06 01 A4 12 34", "06 01 A4 13 34", false},
        {"06 01 A4 12 34", "06 01 A5 12 34", false}, // another address
        {"05 00 03 FF 00", "05 00 03 00 00", false},
        {"10 00 C8 00 02 04 00 2A 00 42", "10 00 C8 00 02", true},
        {"10 00 C8 00 02 04 00 2A 00 42", "10 00 C8 00 01", false}, // another count
        {"10 00 C8 00 02 04 00 2A 00 42", "10 00 C9 00 02", false},
        {"0F 00 00 00 09 02 FF 01", "0F 00 00 00 09", true},
        {"03 00 21 00 01", "04 02 3A 7C", false},                      // another function
        {"08 00 00 12 34", "08 00 00 12 35", true},                   // a reply that says nothing of it
        {"06 01 A4", "06 01 A4", false},                              // too short to tell
    };
    const auto pdu = [](const char* hex) {
        const Bytes b = H(hex);
        return modbus::Pdu{b[0], Bytes(b.begin() + 1, b.end())};
    };
    for (const C& c : rows)
        EXPECT_EQ(modbus::Confirms(pdu(c.request), pdu(c.reply)), c.confirms) << c.request << " | " << c.reply;
}

// ---- What the stream framer refuses, and keeps --------------------------------------------

struct Refusal {
    const char* name;
    Encoding encoding;
    Direction direction;
    const char* bytes;
    const char* why;
};

class StreamRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(StreamRefuses, SaysWhyAndTakesNothing)
{
    const Refusal& r = GetParam();
    StreamFramer framer(r.encoding, r.direction);
    const Bytes b = H(r.bytes);
    framer.Feed(b.data(), b.size());
    const StreamFramer::Cut cut = framer.Next();
    ASSERT_EQ(cut.status, Status::Invalid);
    EXPECT_NE(cut.why.find(r.why), std::string::npos) << cut.why;
    EXPECT_EQ(framer.Buffered(), b.size()) << "the caller decides what goes";
    framer.Drop(1);
    EXPECT_EQ(framer.Buffered(), b.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamRefuses,
    testing::Values(Refusal{"RtuBadCrc", Encoding::Rtu, Direction::Request, "01 03 00 21 00 01 D4 01", "bad CRC"},
                    Refusal{"RtuUnknownFunction", Encoding::Rtu, Direction::Request, "01 41 0E 01", "0x41 has no known length"},
                    Refusal{"RtuEncapsulatedOtherThanDeviceId", Encoding::Rtu, Direction::Request, "01 2B 0D 00", "0x2B has no known length"},
                    Refusal{"RtuDeviceIdTooLong", Encoding::Rtu, Direction::Reply, "01 2B 0E 01 01 00 00 05 00 FF", "longer than Modbus allows"},
                    Refusal{"RtuTooLong", Encoding::Rtu, Direction::Request, "01 10 00 00 00 7F FE", "longer than Modbus allows"},
                    Refusal{"MbapOtherProtocolAtFourBytes", Encoding::Mbap, Direction::Request, "00 01 00 01", "protocol id 0x0001"},
                    Refusal{"MbapLengthOver254", Encoding::Mbap, Direction::Request, "00 01 00 00 00 FF", "MBAP length 255 (2..254)"},
                    Refusal{"MbapReplyOfUnitAlone", Encoding::Mbap, Direction::Reply, "00 01 00 00 00 02", "MBAP length 2 (3..254)"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(StreamFramer, HoldsNoMoreThanItsCapacityAndGoesOnAfterADrop)
{
    StreamFramer framer(Encoding::Rtu, Direction::Request, 300);
    const Bytes junk(1000, 0xFF);
    EXPECT_EQ(framer.Feed(junk.data(), junk.size()), 300u);
    EXPECT_EQ(framer.Room(), 0u);
    EXPECT_EQ(framer.Next().status, Status::Invalid);
    framer.DropAll();
    const Bytes read = H("01 03 00 21 00 01 D4 00");
    framer.Feed(read.data(), read.size());
    const StreamFramer::Cut cut = framer.Next();
    ASSERT_EQ(cut.status, Status::Frame);
    EXPECT_EQ(cut.frame.pdu, P("03 00 21 00 01"));
}

TEST(StreamFramer, ResynchronisesByteByByteOnTheNextValidFrame)
{
    StreamFramer framer(Encoding::Rtu, Direction::Reply);
    const Bytes stream = H("7F 33 01 03 02 3A 7C AB 05");
    framer.Feed(stream.data(), stream.size());
    std::size_t dropped = 0;
    for (StreamFramer::Cut cut = framer.Next(); cut.status == Status::Invalid; cut = framer.Next()) {
        framer.Drop(1);
        ++dropped;
    }
    EXPECT_EQ(dropped, 2u);
    EXPECT_EQ(framer.Buffered(), 0u);
}

// ---- The line framer: only frames a device could send -------------------------------------

TEST(LineFramer, TakesOnlyFramesADeviceCouldSendOutOfTheBytes)
{
    struct C {
        const char* frame; // without CRC
        bool taken;
    };
    const C rows[] = {
        {"00 06 01 A4 1F 40", true},  // a broadcast
        {"F7 03 02 3A 7C", true},     // the highest station
        {"F8 03 02 3A 7C", false},    // reserved stations
        {"FF 03 00 21 00 01", false},
        {"01 83 02", true},           // an exception of a known function
        {"01 83 0B", true},
        {"01 83 9F", false},          // a code Modbus does not define
        {"01 83 07", false},
        {"01 D4 02", false},          // a function the table does not know, another code than 1
        {"01 C1 01", true},           // illegal function, for whatever was asked
        {"01 80 01", false},          // function 0 does not exist
    };
    for (const C& c : rows) {
        modbus::LineFramer framer;
        const Bytes wire = Rtu(c.frame);
        framer.Feed(wire.data(), wire.size());
        const modbus::LineFramer::Cut cut = framer.Next();
        EXPECT_EQ(cut.status, c.taken ? Status::Frame : Status::Invalid) << c.frame << ": " << cut.why;
    }
}

// ---- The line framer: both directions of a half-duplex line in one stream ------------------

// A read reply of ten registers whose first eight bytes also check as a request: a request of
// function 03 is eight bytes, so its "CRC" is the reply's register bytes 3 and 4 set to the CRC
// of the six bytes before them. Which form it is depends on what the caller expects.
Bytes ReplyThatBeginsAsARequest()
{
    Bytes reply = H("01 03 14 12 34 56");
    const std::uint16_t crc = Crc16(reply.data(), reply.size());
    reply.push_back(static_cast<std::uint8_t>(crc & 0xFFu));
    reply.push_back(static_cast<std::uint8_t>(crc >> 8));
    reply.resize(3 + 20, 0x77);
    return WithCrc(reply);
}

struct LineCut {
    Status status;
    std::size_t length; // of the frame cut (Frame) or of the bytes left (otherwise)
    bool request, reply;
};

struct LineCase {
    const char* name;
    Bytes stream;
    std::optional<Direction> prefer;
    std::vector<LineCut> cuts; // what Next gives, one after another
};

std::vector<LineCase> LineCases()
{
    const Bytes read = Rtu("01 03 00 1E 00 01");
    const Bytes answer = Rtu("01 03 02 00 05");
    const Bytes write = Rtu("01 06 00 1E 00 05");
    const Bytes tricky = ReplyThatBeginsAsARequest();
    return {
        {"RequestThenReply", Cat({read, answer}), std::nullopt,
         {{Status::Frame, 8, true, false}, {Status::Frame, 7, false, true}, {Status::NeedMore, 0, false, false}}},
        {"AWritesEchoFitsBothForms", write, std::nullopt, {{Status::Frame, 8, true, true}}},
        {"HalfAFrameWaits", Bytes(read.begin(), read.begin() + 5), std::nullopt, {{Status::NeedMore, 5, false, false}}},
        {"BadCrcIsLeftForTheCaller", H("01 03 00 1E 00 01 E4 0D"), std::nullopt, {{Status::Invalid, 8, false, false}}},
        {"UnknownFunctionIsLeftForTheCaller", H("01 41 0E 01"), std::nullopt, {{Status::Invalid, 4, false, false}}},
        {"PreferredReplyThatFailsFallsBackToTheRequest", read, Direction::Reply, {{Status::Frame, 8, true, false}}},
        {"ShorterFormFirstWithoutAPreference", tricky, std::nullopt, {{Status::Frame, 8, true, false}}},
        {"PreferredReplyTakenWhole", tricky, Direction::Reply, {{Status::Frame, 25, false, true}}},
        {"PreferredReplyWaitedFor", Bytes(tricky.begin(), tricky.begin() + 12), Direction::Reply,
         {{Status::NeedMore, 12, false, false}}},
    };
}

class LineFramerCuts : public testing::TestWithParam<LineCase> {};

TEST_P(LineFramerCuts, EachFrameInTheFormsItFits)
{
    const LineCase& c = GetParam();
    modbus::LineFramer framer;
    ASSERT_EQ(framer.Feed(c.stream.data(), c.stream.size()), c.stream.size());
    std::size_t at = 0;
    for (const LineCut& want : c.cuts) {
        const modbus::LineFramer::Cut cut = framer.Next(c.prefer);
        ASSERT_EQ(cut.status, want.status) << "at byte " << at << ": " << cut.why;
        if (want.status != Status::Frame) {
            EXPECT_EQ(framer.Buffered(), want.length) << "nothing is dropped but a frame";
            EXPECT_EQ(cut.why.empty(), want.status == Status::NeedMore) << cut.why;
            continue;
        }
        EXPECT_EQ(cut.wire, Bytes(c.stream.begin() + static_cast<std::ptrdiff_t>(at),
                                  c.stream.begin() + static_cast<std::ptrdiff_t>(at + want.length)));
        EXPECT_EQ(cut.request, want.request);
        EXPECT_EQ(cut.reply, want.reply);
        EXPECT_EQ(modbus::EncodeRtu(cut.frame), cut.wire);
        at += want.length;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LineFramerCuts, testing::ValuesIn(LineCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(LineFramer, FindsTheNextWholeFrameBehindNoiseAndHoldsNoMoreThanItsCapacity)
{
    modbus::LineFramer framer;
    const Bytes stream = Cat({H("7F 33"), Rtu("01 03 02 00 05")});
    framer.Feed(stream.data(), stream.size());
    EXPECT_EQ(framer.NextWholeFrameAfterFront(), std::optional<std::size_t>(2));
    framer.Drop(2);
    EXPECT_EQ(framer.NextWholeFrameAfterFront(), std::nullopt) << "the frame at the front is not after it";
    EXPECT_EQ(framer.Next().status, Status::Frame);

    modbus::LineFramer small(10); // never less than the longest RTU frame
    const Bytes junk(1000, 0xFF);
    EXPECT_EQ(small.Feed(junk.data(), junk.size()), modbus::kRtuMaxBytes);
    EXPECT_EQ(small.Room(), 0u);
    small.DropAll();
    EXPECT_EQ(small.Buffered(), 0u);
}

} // namespace
