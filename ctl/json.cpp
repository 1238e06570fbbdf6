/*
 * Turns nlohmann::json values into text with a writer of its own rather than the library's dump.
 * WriteValue walks the value recursively, passing depth down so that each level's members get four
 * more spaces and its closing bracket lines up with the opening line. Quote handles every string,
 * whether key or value, and NumberText handles every double. Keys come out in the order the
 * object's items() gives them.
 */
#include "json.h"

#include "text.h"

#include <charconv>
#include <cmath>

namespace ctl {

namespace {

// Whether a string goes into JSON as it stands: printable ASCII without a quote or a backslash
// (most of what kv31ctl writes: names, hex, times).
bool Plain(std::string_view text)
{
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Any control byte, any byte of 0x80 or above, a quote or a backslash sends the string
        // down the slower path: "ab" is copied as it stands, "a\"b" is not.
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
            return false;
    }
    return true;
}

void Quote(std::string& out, std::string_view raw)
{
    if (Plain(raw)) {
        out += '"';
        out += raw;
        out += '"';
        return;
    }
    // Bytes that are not UTF-8 (a device path, say) cannot stand in a JSON string.
    const std::string text = ReplaceInvalidUtf8(raw);
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20)
                out += "\\u" + Lower(HexDigits(c, 4));
            else
                out += ch;
        }
    }
    out += '"';
}

void WriteValue(std::string& out, const Json& value, bool compact, int depth)
{
    // At depth 0 the members are indented four spaces and the closing bracket none; at depth 1
    // they are indented eight and four. In compact mode both strings are empty.
    const std::string indent = compact ? std::string() : std::string(4 * static_cast<std::size_t>(depth + 1), ' ');
    const std::string closing = compact ? std::string() : std::string(4 * static_cast<std::size_t>(depth), ' ');
    const char* const newline = compact ? "" : "\n";
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        out += newline;
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) {
                out += ',';
                out += newline;
            }
            first = false;
            out += indent;
            Quote(out, key);
            out += compact ? ":" : ": ";
            WriteValue(out, item, compact, depth + 1);
        }
        // An empty container gets no second line end, so a non-compact empty object at depth 0
        // comes out as "{", a line end and "}".
        if (!first)
            out += newline;
        out += closing + '}';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        out += newline;
        bool first = true;
        for (const Json& item : value) {
            if (!first) {
                out += ',';
                out += newline;
            }
            first = false;
            out += indent;
            WriteValue(out, item, compact, depth + 1);
        }
        if (!first)
            out += newline;
        out += closing + ']';
        return;
    }
    case Json::value_t::string: Quote(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    // Doubles go through NumberText, so NaN and infinities come out as null and whole values
    // without a fraction.
    case Json::value_t::number_float: out += NumberText(value.get<double>()); return;
    // Null and any type not handled above print as null.
    default: out += "null"; return;
    }
}

} // namespace

std::string NumberText(double value)
{
    // JSON has no text for NaN or infinity.
    if (!std::isfinite(value))
        return "null";
    // Whole numbers within a double's exact range are written as integers.
    if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0)
        return std::to_string(static_cast<long long>(value));
    char text[64];
    // to_chars with no format or precision gives the shortest text that reads back to the same
    // double, so 0.1 is written as "0.1". 64 characters hold any such text.
    const auto res = std::to_chars(text, text + sizeof text, value);
    return std::string(text, res.ptr);
}

void AppendJsonString(std::string& out, std::string_view text)
{
    Quote(out, text);
}

std::string JsonText(const Json& value, bool compact)
{
    std::string out;
    WriteValue(out, value, compact, 0);
    return out;
}

void WriteJson(std::ostream& out, const Json& value, bool compact)
{
    // The document and its line end go out in one write; the stream's state is left for the caller
    // to check.
    const std::string text = JsonText(value, compact) + '\n';
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace ctl
