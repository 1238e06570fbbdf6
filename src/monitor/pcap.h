// Captures of a line as existing RS-485 sniffers write them: pcap files of link type 147
// (DLT_USER0) with microsecond time stamps, one record a frame (and one a run of noise), so that
// Wireshark's Modbus RTU dissector reads them once User 0 is mapped to mbrtu.
#pragma once

#include "traffic.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace monitor {

inline constexpr std::uint32_t kPcapLinkUser0 = 147;

// A capture's file header, and one record: the bytes PcapWriter writes, for a capture made in
// memory (serve's download of the bus monitor's records).
std::string PcapFileHeader();
std::string PcapRecordBytes(const Bytes& bytes, TimeUs at);

class PcapWriter {
public:
    // Creates (or replaces) `path` and writes the file header; false with the reason in `error`.
    bool Open(const std::string& path, std::string& error);
    // One record: the bytes with their time (microseconds since 1970). False when the write
    // failed (a full disk); the file is complete up to the last record that was written.
    bool Write(const Bytes& bytes, TimeUs at);
    bool IsOpen() const { return m_file != nullptr; }
    bool Close();

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> m_file;
};

struct PcapRecord {
    TimeUs at = 0;
    Bytes bytes;
};

class PcapReader {
public:
    // Opens a capture of link type 147; false with the reason in `error`.
    bool Open(const std::string& path, std::string& error);
    // The next record; nothing at the end, or on a cut or damaged file (`error` says so).
    std::optional<PcapRecord> Next(std::string& error);

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> m_file;
    bool m_swapped = false;
    bool m_nanoseconds = false;
};

} // namespace monitor
