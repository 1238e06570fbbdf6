/*
 * Converts typed limits to register words, and register words back to text in tenths.
 */
#include "tenths.h"

#include "kv31_protocol.h"
#include "numbers.h"

std::optional<std::uint16_t> LimitValue(const std::string& text, Messages& messages)
{
    const std::optional<double> x = ParseDecimal(text);
    if (!x) {
        messages.Show("请先输入数值\n");
        return std::nullopt;
    }
    // The rounded value times ten must fit: a wrapped value would set another limit.
    const double n = RoundHalfEven(*x);
    if (n < -3276 || n > 3276) {
        messages.Show("数据超范围（-3276~3276）");
        return std::nullopt;
    }
    // A rounded 12.3 becomes 120; -5 becomes -50, which is sent as its two's-complement word
    // 65486.
    const auto v = static_cast<std::int16_t>(static_cast<int>(n) * 10);
    return static_cast<std::uint16_t>(v);
}

ReplyCycle::Decoder TenthsDecoder(CommandContext m, const char* field)
{
    return [m, field](const Reply& r) {
        Step([&] {
            m.cycle.byte_to_Integer(m.cycle.ScratchValue, r[3], r[4]);
            m.form.SetText(field, TenthsText(m.cycle.Scratch));
        });
    };
}

std::string ReadingText(std::int32_t tenths)
{
    // Only the exact error mark -2048 turns into the word; every other value, -2047 included, is
    // shown in tenths.
    return tenths == kv31::kReadingError ? "错误" : TenthsText(tenths);
}
