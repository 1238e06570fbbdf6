/*
 * Writes and reads pcap captures. PcapFileHeader builds the 24-byte file header, and
 * PcapRecordBytes builds one record: a 16-byte header followed by the frame bytes. PcapWriter
 * writes these to a file and flushes each as it goes. PcapReader::Open accepts the magic number in
 * either byte order, remembers whether fields are swapped and whether times are in nanoseconds,
 * and refuses link types other than kPcapLinkUser0. Next then returns one record per call with its
 * time in microseconds. Write and Next return false or nothing until Open has succeeded.
 */
#include "pcap.h"

#include <cerrno>
#include <cstring>

namespace monitor {

namespace {

constexpr std::uint32_t kMagicMicro = 0xA1B2C3D4;
constexpr std::uint32_t kMagicNano = 0xA1B23C4D;
// No frame is longer; a record claiming more than this is a damaged file.
constexpr std::uint32_t kMaxRecord = 262144;

// Stores v least significant byte first, matching the little-endian order the written magic
// declares.
void Put32(std::uint8_t* at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put16(std::uint8_t* at, std::uint16_t v)
{
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}
// Reads least significant byte first, or most significant first when swapped: D4 C3 B2 A1
// unswapped and A1 B2 C3 D4 swapped both give 0xA1B2C3D4.
std::uint32_t Get32(const std::uint8_t* at, bool swapped)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(at[swapped ? 3 - i : i]) << (8 * i);
    return v;
}

} // namespace

std::string PcapFileHeader()
{
    std::uint8_t header[24] = {};
    Put32(header, kMagicMicro); // little-endian, microseconds
    // Version 2.4; the fields at offsets 8 to 15 stay zero from the initialiser, and the snap
    // length of 65535 follows them.
    Put16(header + 4, 2);
    Put16(header + 6, 4);
    Put32(header + 16, 65535);
    Put32(header + 20, kPcapLinkUser0);
    return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

std::string PcapRecordBytes(const Bytes& bytes, TimeUs at)
{
    // Times before zero are written as zero; 2'500'001 us becomes 2 seconds and 500001
    // microseconds.
    const TimeUs seconds = at >= 0 ? at / 1'000'000 : 0;
    const TimeUs micros = at >= 0 ? at % 1'000'000 : 0;
    std::uint8_t header[16];
    Put32(header, static_cast<std::uint32_t>(seconds));
    Put32(header + 4, static_cast<std::uint32_t>(micros));
    // The captured and original lengths are equal because a frame is always written whole.
    Put32(header + 8, static_cast<std::uint32_t>(bytes.size()));
    Put32(header + 12, static_cast<std::uint32_t>(bytes.size()));
    std::string record(reinterpret_cast<const char*>(header), sizeof header);
    record.append(bytes.begin(), bytes.end());
    return record;
}

bool PcapWriter::Open(const std::string& path, std::string& error)
{
    m_file.reset(std::fopen(path.c_str(), "wb"));
    if (!m_file) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const std::string header = PcapFileHeader();
    if (std::fwrite(header.data(), header.size(), 1, m_file.get()) != 1 || std::fflush(m_file.get()) != 0) {
        error = path + ": " + std::strerror(errno);
        m_file.reset();
        return false;
    }
    return true;
}

bool PcapWriter::Write(const Bytes& bytes, TimeUs at)
{
    if (!m_file)
        return false;
    const std::string record = PcapRecordBytes(bytes, at);
    // Flushed a record at a time: a capture cut short by a kill or a crash is whole up to there.
    return std::fwrite(record.data(), record.size(), 1, m_file.get()) == 1 && std::fflush(m_file.get()) == 0;
}

bool PcapWriter::Close()
{
    if (!m_file)
        return true;
    // release hands the file over first so the Closer does not close it again; fclose's result
    // tells whether buffered data reached the file.
    const bool ok = std::fclose(m_file.release()) == 0;
    return ok;
}

bool PcapReader::Open(const std::string& path, std::string& error)
{
    m_file.reset(std::fopen(path.c_str(), "rb"));
    if (!m_file) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::uint8_t header[24];
    if (std::fread(header, sizeof header, 1, m_file.get()) != 1) {
        error = path + ": not a pcap file (too short)";
        return false;
    }
    const std::uint32_t magic = Get32(header, false);
    if (magic == kMagicMicro || magic == kMagicNano) {
        m_swapped = false;
    } else if (Get32(header, true) == kMagicMicro || Get32(header, true) == kMagicNano) {
        m_swapped = true;
    } else {
        error = path + ": not a pcap file";
        return false;
    }
    m_nanoseconds = Get32(header, m_swapped) == kMagicNano;
    // Only the low 28 bits are compared as the link type; the top four are set aside.
    const std::uint32_t link = Get32(header + 20, m_swapped) & 0x0FFFFFFFu;
    if (link != kPcapLinkUser0) {
        error = path + ": link type " + std::to_string(link) + ", not Modbus RTU as sniffers save it (147, User 0)";
        return false;
    }
    return true;
}

std::optional<PcapRecord> PcapReader::Next(std::string& error)
{
    if (!m_file)
        return std::nullopt;
    std::uint8_t header[16];
    const std::size_t got = std::fread(header, 1, sizeof header, m_file.get());
    // Zero bytes is the ordinary end of the capture: nothing is returned and error stays
    // untouched, which tells it apart from a cut file.
    if (got == 0)
        return std::nullopt;
    if (got != sizeof header) {
        error = "the capture ends inside a record";
        return std::nullopt;
    }
    const std::uint32_t seconds = Get32(header, m_swapped), fraction = Get32(header + 4, m_swapped);
    const std::uint32_t length = Get32(header + 8, m_swapped);
    // Checked before the resize, so a damaged length field cannot ask for a huge buffer.
    if (length > kMaxRecord) {
        error = "a record of " + std::to_string(length) + " bytes: the capture is damaged";
        return std::nullopt;
    }
    PcapRecord record;
    // Nanosecond fractions are cut to whole microseconds: 3 s and 250'000'000 ns give 3'250'000
    // us.
    record.at = static_cast<TimeUs>(seconds) * 1'000'000 + (m_nanoseconds ? fraction / 1000 : fraction);
    record.bytes.resize(length);
    if (length > 0 && std::fread(record.bytes.data(), length, 1, m_file.get()) != 1) {
        error = "the capture ends inside a record";
        return std::nullopt;
    }
    return record;
}

} // namespace monitor
