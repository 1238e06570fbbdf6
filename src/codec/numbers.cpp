#include "numbers.h"

#include <cmath>
#include <cstdio>
#include <limits>

double RoundHalfEven(double x)
{
    // The default floating-point environment rounds to nearest, ties to even.
    return std::nearbyint(x);
}

std::optional<double> ParseDecimal(std::string_view text)
{
    auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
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
    const std::string copy(text);
    const double value = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<std::string> TwoDigitHex(double value)
{
    const double rounded = RoundHalfEven(value);
    if (!std::isfinite(rounded) || rounded < -9.2e18 || rounded > 9.2e18)
        return std::nullopt;
    const auto whole = static_cast<std::int64_t>(rounded);
    const auto low = static_cast<unsigned>(static_cast<std::uint64_t>(whole) & 0xFFu);
    char text[3];
    std::snprintf(text, sizeof text, "%02X", low);
    return std::string(text);
}

std::string TenthsText(std::int32_t tenths)
{
    const float value = static_cast<float>(tenths) / 10.0f;
    char text[32];
    // Seven significant digits hold every 16-bit value in tenths exactly; %g drops the zeros.
    std::snprintf(text, sizeof text, "%.7g", static_cast<double>(value));
    std::string result(text);
    if (result == "-0")
        result = "0";
    return result;
}

std::string FixedText(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string result(text);
    // A negative value that rounds to zero is shown without its sign.
    if (result.front() == '-' && result.find_first_not_of("-0.") == std::string::npos)
        result.erase(0, 1);
    return result;
}
