/*
 * Byte-level string helpers: trimming, splitting, hexadecimal text, whole-number parsing, ASCII
 * lower case and UTF-8 checks. ValidUtf8 and ReplaceInvalidUtf8 both work through the single rule
 * in SequenceLength. Excerpt only avoids cutting inside a sequence.
 */
#include "text.h"

#include <charconv>

std::string_view Trim(std::string_view text, std::string_view chars)
{
    const auto first = text.find_first_not_of(chars);
    // A text made only of the trimmed characters, or an empty one, trims to nothing.
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

std::string Hex4(std::uint16_t v)
{
    return "0x" + HexDigits(v, 4);
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separator)
{
    std::vector<std::string_view> pieces;
    if (text.empty())
        return pieces;
    if (separator.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    for (std::size_t start = 0;;) {
        const std::size_t at = text.find(separator, start);
        // The piece after the last separator is kept even when empty, so "a," gives "a" and "".
        pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return pieces;
        start = at + separator.size();
    }
}

std::string HexDigits(unsigned value, int digits)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(static_cast<std::size_t>(digits > 0 ? digits : 0), '0');
    // Fills from the right, four bits per digit. Bits beyond `digits` are dropped, and a digits of
    // 0 or less gives an empty string.
    for (auto at = text.rbegin(); at != text.rend(); ++at, value >>= 4)
        *at = kDigits[value & 0xFu];
    return text;
}

std::optional<long long> ParseWhole(std::string_view text, long long min, long long max, int base)
{
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value, base);
    // from_chars must use the whole text, so any trailing character, such as a space, makes the
    // text refused.
    if (text.empty() || ec != std::errc() || stop != end || value < min || value > max)
        return std::nullopt;
    return value;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {
// The length of the well-formed UTF-8 sequence at the start of `s`, 0 when there is none.
std::size_t SequenceLength(std::string_view s)
{
    // `s` must not be empty, as byte 0 is read unchecked; both callers loop only while text
    // remains.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    // lo and hi bound only the second byte, and some lead bytes narrow them: E0 needs A0..BF, and
    // ED needs 80..9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0; // no overlong forms
        if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F; // nothing past U+10FFFF
    } else
        return 0;
    // A sequence cut short by the end of the text counts as malformed.
    if (s.size() < n || b(1) < lo || b(1) > hi)
        return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF)
            return 0;
    return n;
}
} // namespace

bool ValidUtf8(std::string_view text)
{
    while (!text.empty()) {
        const std::size_t n = SequenceLength(text);
        if (n == 0)
            return false;
        text.remove_prefix(n);
    }
    return true;
}

std::string ReplaceInvalidUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t n = SequenceLength(text);
        if (n == 0) {
            // This is U+FFFD in UTF-8. Only one byte is dropped, so the next byte is tried as a
            // new start.
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

std::string Excerpt(std::string_view text, std::size_t max)
{
    if (text.size() <= max)
        return std::string(text);
    std::size_t cut = max;
    // Continuation bytes have the form 10xxxxxx, and stepping back until a lead byte keeps the
    // character whole. With max 2, "aé" (3 bytes) keeps only "a".
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut; // the cut would fall inside a character: before it
    return std::string(text.substr(0, cut)) + "...";
}
