#include "parameters.h"

#include "numbers.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ctl {

using namespace kv31;

namespace {

std::string Lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::optional<long long> WholeNumber(std::string_view text)
{
    text = Trim(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

template <std::size_t N>
std::vector<std::string> Names(const std::array<std::string_view, N>& table)
{
    return {table.begin(), table.end()};
}
template <std::size_t N>
std::vector<std::uint16_t> Codes(const std::array<std::uint8_t, N>& table)
{
    return {table.begin(), table.end()};
}

std::vector<Parameter> Build()
{
    std::vector<Parameter> v;
    auto add = [&](Parameter p) { v.push_back(std::move(p)); };
    add({"station", kRegStationAddress, fn::kReadHolding, true, Kind::Unsigned, 1, 254, {}, {}, "station address, 1..254 (at restart)"});
    add({"baud", kRegBaudCode, fn::kReadHolding, true, Kind::Baud, 0, 0, {}, {}, "module rate: 1200..115200 (at restart)"});
    add({"parity", kRegParityCode, fn::kReadHolding, true, Kind::Choice, 0, 0, Names(kParityNames), {}, "none, odd or even (at restart)"});
    add({"stop", kRegStopCode, fn::kReadHolding, true, Kind::Choice, 0, 0, Names(kStopNames), {}, "stop bits: 1, 1.5 or 2 (at restart)"});
    add({"id", kRegId, fn::kReadHolding, false, Kind::Unsigned, 0, 65535, {}, {}, "module ID (read only)"});
    add({"temperature", kRegTemperature, fn::kReadHolding, false, Kind::Reading, 0, 0, {}, {}, "module temperature, degrees (read only)"});
    for (int c = 1; c <= kOutputChannels; ++c) {
        const std::string n = std::to_string(c);
        const auto ch = static_cast<std::uint16_t>(c - 1);
        add({"output" + n, static_cast<std::uint16_t>(kRegOutputValue + ch), fn::kReadHolding, true, Kind::Output, 0, kOutputFullScale, {}, {},
             "output " + n + ": 0..16000, or with a unit 0..10V or 0..20mA"});
        add({"power-on" + n, static_cast<std::uint16_t>(kRegPowerOnValue + ch), fn::kReadHolding, true, Kind::Output, 0, kOutputFullScale, {}, {},
             "power-on value of output " + n + ", as output" + n});
        add({"calibration" + n, static_cast<std::uint16_t>(kRegCalibration + ch), fn::kReadHolding, true, Kind::Signed, -128, 127, {}, {},
             "full-scale calibration of output " + n + ", -128..127"});
        add({"source" + n, static_cast<std::uint16_t>(kRegOutputSource + ch), fn::kReadHolding, true, Kind::Choice, 0, 0,
             {"set", "ch1", "ch2", "ch3", "ch4", "ch5", "ch6", "ch7", "ch8"}, {}, "input source of output " + n + ": set or ch1..ch8"});
        add({"out-upper" + n, static_cast<std::uint16_t>(kRegOutputUpper + ch), fn::kReadHolding, true, Kind::Tenths, -32768, 32767, {}, {},
             "upper limit of output " + n + ", -3276.8..3276.7"});
        add({"out-lower" + n, static_cast<std::uint16_t>(kRegOutputLower + ch), fn::kReadHolding, true, Kind::Tenths, -32768, 32767, {}, {},
             "lower limit of output " + n + ", -3276.8..3276.7"});
    }
    add({"sensor-type", kRegSensorType, fn::kReadHolding, true, Kind::Choice, 0, 0, Names(kSensorTypeNames), Codes(kSensorTypeCodes),
         "sensor type: PT100, PT1000, K, J, R, S, T, E, B or N"});
    for (int c = 1; c <= kInputChannels; ++c) {
        const std::string n = std::to_string(c);
        const auto ch = static_cast<std::uint16_t>(c - 1);
        add({"value" + n, static_cast<std::uint16_t>(kRegChannelValue + ch), fn::kReadHolding, false, Kind::Reading, 0, 0, {}, {},
             "physical value of input " + n + " (read only)"});
        add({"raw" + n, static_cast<std::uint16_t>(kRegRawReading + ch), fn::kReadHolding, false, Kind::Unsigned, 0, 65535, {}, {},
             "raw reading of input " + n + ", protocol 1 (read only)"});
        add({"raw-input" + n, static_cast<std::uint16_t>(kRegRawReading + ch), fn::kReadInput, false, Kind::Unsigned, 0, 65535, {}, {},
             "raw reading of input " + n + ", protocol 2, input register (read only)"});
        add({"raw-zoltex" + n, static_cast<std::uint16_t>(kRegZoltexReading + ch), fn::kReadHolding, false, Kind::Unsigned, 0, 65535, {}, {},
             "raw reading of input " + n + ", ZOLTEX protocol (read only)"});
        add({"input-type" + n, static_cast<std::uint16_t>(kRegInputType + ch), fn::kReadHolding, true, Kind::Choice, 0, 0, Names(kAnalogTypeNames),
             Codes(kAnalogTypeCodes), "input type of input " + n + ": 0~5V, 1~5V, 0~10V, 2~10V, 0~20mA or 4~20mA"});
        add({"upper" + n, static_cast<std::uint16_t>(kRegUpperLimit + ch), fn::kReadHolding, true, Kind::Tenths, -32768, 32767, {}, {},
             "upper limit of input " + n + "'s physical value, -3276.8..3276.7"});
        add({"lower" + n, static_cast<std::uint16_t>(kRegLowerLimit + ch), fn::kReadHolding, true, Kind::Tenths, -32768, 32767, {}, {},
             "lower limit of input " + n + "'s physical value, -3276.8..3276.7"});
        add({"rate" + n, static_cast<std::uint16_t>(kRegConversionRate + ch), fn::kReadHolding, true, Kind::Choice, 0, 0,
             {"off", "8sps", "16sps", "32sps", "64sps", "128sps", "250sps", "475sps", "860sps"}, {},
             "conversion rate of input " + n + ": off, 8sps .. 860sps"});
        add({"display" + n, static_cast<std::uint16_t>(kRegDisplayMode + ch), fn::kReadHolding, true, Kind::Choice, 0, 0, {"ad", "physical"}, {},
             "display mode of input " + n + ": ad or physical"});
    }
    return v;
}

} // namespace

const std::vector<Parameter>& Parameters()
{
    static const std::vector<Parameter> table = Build();
    return table;
}

const Parameter* FindParameter(std::string_view name)
{
    const std::string wanted = Lower(name);
    for (const Parameter& p : Parameters())
        if (p.name == wanted)
            return &p;
    return nullptr;
}

std::optional<Unit> ParseUnit(std::string_view text)
{
    const std::string u = Lower(Trim(text));
    if (u == "raw")
        return Unit::Raw;
    if (u == "v")
        return Unit::Volt;
    if (u == "ma")
        return Unit::MilliAmp;
    return std::nullopt;
}

std::optional<std::uint16_t> ParseValue(const Parameter& p, std::string_view text, std::string& error)
{
    text = Trim(text);
    if (!p.writable) {
        error = p.name + " is read only";
        return std::nullopt;
    }
    auto range = [&](long long v, long long min, long long max, const std::string& shown) -> std::optional<std::uint16_t> {
        if (v < min || v > max) {
            error = p.name + ": " + shown + " is outside " + std::to_string(min) + ".." + std::to_string(max);
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(v & 0xFFFF);
    };
    switch (p.kind) {
    case Kind::Unsigned:
    case Kind::Signed: {
        const auto v = WholeNumber(text);
        if (!v) {
            error = p.name + ": \"" + std::string(text) + "\" is not a whole number";
            return std::nullopt;
        }
        return range(*v, p.min, p.max, std::string(text));
    }
    case Kind::Tenths: {
        const auto x = ParseDecimal(text);
        if (!x) {
            error = p.name + ": \"" + std::string(text) + "\" is not a number";
            return std::nullopt;
        }
        const double tenths = RoundHalfEven(*x * 10);
        if (tenths < p.min || tenths > p.max) {
            error = p.name + ": " + std::string(text) + " is outside -3276.8..3276.7";
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(static_cast<long long>(tenths) & 0xFFFF);
    }
    case Kind::Baud: {
        const auto v = WholeNumber(text);
        const auto code = v ? ModuleCodeOfRate(static_cast<int>(*v)) : std::nullopt;
        if (!code) {
            error = p.name + ": \"" + std::string(text) + "\" is not a rate of the module (1200 2400 4800 9600 19200 38400 43000 56000 57600 115200)";
            return std::nullopt;
        }
        return *code;
    }
    case Kind::Choice: {
        const std::string wanted = Lower(text);
        for (std::size_t i = 0; i < p.choices.size(); ++i)
            if (Lower(p.choices[i]) == wanted)
                return p.codes.empty() ? static_cast<std::uint16_t>(i) : p.codes[i];
        std::string all;
        for (const std::string& c : p.choices)
            all += (all.empty() ? "" : ", ") + c;
        error = p.name + ": \"" + std::string(text) + "\" is not one of " + all;
        return std::nullopt;
    }
    case Kind::Output: {
        // "8000" raw; "5V", "5 V", "12.5mA" with a unit.
        std::string number(text);
        double fullScale = 0;
        const std::string lower = Lower(text);
        if (lower.size() > 2 && lower.compare(lower.size() - 2, 2, "ma") == 0) {
            fullScale = 20;
            number = std::string(Trim(text.substr(0, text.size() - 2)));
        } else if (lower.size() > 1 && lower.back() == 'v') {
            fullScale = 10;
            number = std::string(Trim(text.substr(0, text.size() - 1)));
        }
        const auto x = ParseDecimal(number);
        if (!x) {
            error = p.name + ": \"" + std::string(text) + "\" is not a raw count or a value with V or mA";
            return std::nullopt;
        }
        if (fullScale > 0) {
            if (*x < 0 || *x > fullScale) {
                error = p.name + ": " + std::string(text) + " is outside 0.." + (fullScale == 10 ? "10V" : "20mA");
                return std::nullopt;
            }
            return static_cast<std::uint16_t>(RoundHalfEven(*x * kOutputFullScale / fullScale));
        }
        if (*x != RoundHalfEven(*x)) {
            error = p.name + ": a raw count is a whole number (or give a unit: V or mA)";
            return std::nullopt;
        }
        return range(static_cast<long long>(*x), 0, kOutputFullScale, std::string(text));
    }
    case Kind::Reading:
        break;
    }
    error = p.name + " cannot be set";
    return std::nullopt;
}

std::string FormatValue(const Parameter& p, std::uint16_t raw, Unit unit)
{
    const auto sv = static_cast<std::int16_t>(raw);
    switch (p.kind) {
    case Kind::Unsigned: return std::to_string(raw);
    case Kind::Signed: return std::to_string(sv);
    case Kind::Tenths: return TenthsText(sv);
    case Kind::Reading: return sv == kReadingError ? "error" : TenthsText(sv);
    case Kind::Baud: {
        const int rate = ModuleRateOfCode(raw);
        return rate > 0 ? std::to_string(rate) : "unsupported(" + std::to_string(raw) + ")";
    }
    case Kind::Choice:
        for (std::size_t i = 0; i < p.choices.size(); ++i)
            if ((p.codes.empty() ? i : p.codes[i]) == raw)
                return p.choices[i];
        return "unknown(" + std::to_string(raw) + ")";
    case Kind::Output:
        if (unit == Unit::Volt)
            return FixedText(raw * 10.0 / kOutputFullScale, 3) + "V";
        if (unit == Unit::MilliAmp)
            return FixedText(raw * 20.0 / kOutputFullScale, 3) + "mA";
        return std::to_string(raw);
    }
    return std::to_string(raw);
}

bool IsNumeric(const Parameter& p, std::uint16_t raw)
{
    const std::string text = FormatValue(p, raw, Unit::Raw);
    return ParseDecimal(text).has_value() && p.kind != Kind::Choice;
}

} // namespace ctl
