// The frame codec on arbitrary input: hex text, number lists, decimal numbers and frames.
#include "codec.h"
#include "numbers.h"
#include "request.h"
#include "rtu.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Bytes bytes(data, data + size);

    if (const auto parsed = GetByteArrForHexString(text, " ")) {
        // What parses must print back to the same bytes.
        const auto again = GetByteArrForHexString(GetHEXString(*parsed), " ");
        if (!again || *again != *parsed)
            __builtin_trap();
    }
    GetByteArrForHexString(text, ",");
    initArr_Long(text);
    if (const auto value = ParseDecimal(text)) {
        TwoDigitHex(*value);
        LowByte(*value);
        FixedText(*value, 4);
    }
    if (size >= 2)
        TenthsText(SignedWord(data[0], data[1]));

    const auto n = static_cast<std::int16_t>(size > 32767 ? 32767 : size);
    if (CheckCRC(bytes, n)) {
        // A frame that passes must fail with its last byte changed.
        Bytes flipped = bytes;
        flipped[static_cast<std::size_t>(n) - 1] ^= 0x01;
        if (CheckCRC(flipped, n))
            __builtin_trap();
    }
    if (size >= 2) {
        if (const auto request = kv31::ParseRequest(modbus::Pdu{data[1], Bytes(data + 2, data + size)})) {
            // A request read back builds the same frame.
            Bytes frame = bytes;
            modbus::AppendCrc(frame);
            if (kv31::RequestFrame(data[0], *request) != frame)
                __builtin_trap();
        }
    }
    return 0;
}
