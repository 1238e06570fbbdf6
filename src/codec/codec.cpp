/*
 * Implements the frame codec. A CRC table built at compile time drives Crc16, and GetCRC and
 * CrcChecks (through CheckCRC) both use it, so frames are built and checked by the same routine.
 * Hex text and decimal lists are parsed with the Trim, Split, HexDigit and ParseDecimal helpers
 * into optional results that are empty on any bad piece.
 */
#include "codec.h"

#include "numbers.h"
#include "text.h"

#include <array>
#include <limits>

namespace {

// Table-driven CRC-16/MODBUS (reflected polynomial 0xA001).
constexpr std::array<std::uint16_t, 256> MakeCrcTable()
{
    // Entry i is the CRC remainder of the single byte value i, found by running it through eight
    // bit steps.
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<std::uint16_t>(crc >> 1);
        table[i] = crc;
    }
    return table;
}

// Being constexpr, the table exists before any call and depends on no runtime initialisation
// order.
constexpr auto kCrcTable = MakeCrcTable();

} // namespace

std::uint16_t Crc16(const std::uint8_t* data, std::size_t count)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFFu]);
    return crc;
}

void GetCRC(const Bytes& Data, std::int16_t Nums, std::uint8_t& crcL, std::uint8_t& crcH)
{
    // A negative Nums counts as zero, and the count is clipped to the vector's size. For example,
    // Nums 10 on 6 bytes covers only those 6.
    std::size_t count = Nums > 0 ? static_cast<std::size_t>(Nums) : 0;
    if (count > Data.size())
        count = Data.size();
    const std::uint16_t crc = Crc16(Data.data(), count);
    // The caller gets the two halves separately because frames carry the low byte first.
    crcL = static_cast<std::uint8_t>(crc & 0xFFu);
    crcH = static_cast<std::uint8_t>(crc >> 8);
}

bool CheckCRC(const Bytes& Data, std::int16_t Nums)
{
    // Three is the least a frame can have: one data byte plus the two CRC bytes.
    if (Nums < 3 || static_cast<std::size_t>(Nums) > Data.size())
        return false;
    return CrcChecks(Data.data(), static_cast<std::size_t>(Nums));
}

bool CrcChecks(const std::uint8_t* frame, std::size_t size)
{
    if (size < 3)
        return false;
    const std::uint16_t crc = Crc16(frame, size - 2);
    // The stored CRC is compared low byte first, matching what GetCRC hands out.
    return frame[size - 2] == (crc & 0xFFu) && frame[size - 1] == (crc >> 8);
}

std::string GetHEXString(const Bytes& bData)
{
    std::string text;
    // Three characters per byte is an upper bound, since the last byte has no trailing space.
    text.reserve(bData.size() * 3);
    for (std::size_t i = 0; i < bData.size(); ++i) {
        if (i > 0)
            text.push_back(' ');
        text += HexDigits(bData[i], 2);
    }
    return text;
}

std::optional<Bytes> GetByteArrForHexString(std::string_view inHexString, std::string_view Delimiter)
{
    const std::string_view text = Trim(inHexString, " ");
    if (text.empty())
        return std::nullopt;
    Bytes bytes;
    for (std::string_view piece : Split(text, Delimiter)) {
        // Any piece that Split returns empty rejects the whole text rather than being skipped.
        if (piece.empty())
            return std::nullopt;
        unsigned value = 0;
        for (char c : piece) {
            const int digit = HexDigit(c);
            if (digit < 0)
                return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
            // The check runs after every digit, so leading zeros pass while real overflow stops
            // early. "00FF" goes 0, 0, 15, 255 and is accepted; "0100" reaches 256 and is refused.
            if (value > 255)
                return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

std::optional<std::vector<std::int32_t>> initArr_Long(std::string_view sArr)
{
    if (sArr.empty())
        return std::nullopt;
    std::vector<std::int32_t> numbers;
    for (std::string_view piece : Split(sArr, ",")) {
        const std::optional<double> value = ParseDecimal(piece);
        if (!value)
            return std::nullopt;
        // A fraction is rounded before the int32 range check, so "2.5" gives 2 and "3.5" gives 4.
        const double rounded = RoundHalfEven(*value);
        if (rounded < std::numeric_limits<std::int32_t>::min() || rounded > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        numbers.push_back(static_cast<std::int32_t>(rounded));
    }
    return numbers;
}

std::int32_t SignedWord(std::uint8_t a, std::uint8_t B)
{
    std::int32_t value = a * 256 + B;
    // A high byte of 0x80 or more makes the value negative: a=0xFF, B=0xFE gives 65534, which
    // becomes -2.
    if (value > 32767)
        value -= 65536;
    return value;
}
