#include "numbers.h"

#include "text.h"

#include <charconv>
#include <cmath>
#include <limits>

double RoundHalfEven(double x)
{
    // The default floating-point environment rounds to nearest, ties to even.
    return std::nearbyint(x);
}

std::optional<double> ParseDecimal(std::string_view text)
{
    text = Trim(text, " \t");
    if (text.empty())
        return std::nullopt;

    std::size_t i = 0;
    if (text[i] == '+' || text[i] == '-')
        ++i;
    std::size_t digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.' && !point)
            point = true;
        else
            return std::nullopt;
    }
    if (digits == 0)
        return std::nullopt;
    // Read with a point whatever the C library's locale says.
    if (text.front() == '+')
        text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<std::string> TwoDigitHex(double value)
{
    const double rounded = RoundHalfEven(value);
    if (!std::isfinite(rounded) || rounded < -9.2e18 || rounded > 9.2e18)
        return std::nullopt;
    const auto whole = static_cast<std::int64_t>(rounded);
    return HexDigits(static_cast<unsigned>(static_cast<std::uint64_t>(whole) & 0xFFu), 2);
}

std::optional<std::uint8_t> LowByte(double value)
{
    const double rounded = RoundHalfEven(value);
    if (!std::isfinite(rounded) || rounded < -9.2e18 || rounded > 9.2e18)
        return std::nullopt;
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(rounded)) & 0xFFu);
}

std::string TenthsText(std::int32_t tenths)
{
    const float value = static_cast<float>(tenths) / 10.0f;
    char text[64];
    // The shortest fixed form that reads back as the same single-precision value, with a
    // point whatever the locale.
    const auto res = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    std::string result(text, res.ptr);
    if (result == "-0")
        result = "0";
    return result;
}

std::string FixedText(double value, int decimals)
{
    char text[400];
    const auto res = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (res.ec != std::errc())
        return {};
    std::string result(text, res.ptr);
    // A negative value that rounds to zero is shown without its sign.
    if (result.front() == '-' && result.find_first_not_of("-0.") == std::string::npos)
        result.erase(0, 1);
    return result;
}
