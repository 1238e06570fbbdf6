#include "value_labels.h"

#include <map>
#include <string_view>

namespace kv31 {

namespace {

// Where a kind of value stands: once for the module, or once for each output or input channel.
enum class Side { Communication, Output, Sensor, Input };

// One kind of value: the map's name (a channel's number follows it), where it stands, its label
// and its Chinese help ("{n}" stands for the channel's number). The kinds of one side in the
// order they are shown.
struct KindRow {
    std::string_view name;
    Side side;
    std::string_view en, zh, helpZh;
};

constexpr KindRow kKinds[] = {
    {"station", Side::Communication, "Station", "站地址", "模块的站地址"},
    {"baud", Side::Communication, "Baud rate", "波特率", "模块的波特率"},
    {"parity", Side::Communication, "Parity", "校验", "校验方式"},
    {"stop", Side::Communication, "Stop bits", "停止位", "停止位"},
    {"id", Side::Communication, "ID", "ID", "模块 ID"},
    {"temperature", Side::Communication, "Module temperature", "模块温度", "模块温度"},
    {"output", Side::Output, "Output value", "模拟量输出", "输出 {n} 的数值"},
    {"power-on", Side::Output, "Power-on value", "上电值", "输出 {n} 的上电值"},
    {"calibration", Side::Output, "Full-scale calibration", "满量程校准", "输出 {n} 的满量程校准"},
    {"source", Side::Output, "Source", "输入源", "输出 {n} 的输入源"},
    {"out-upper", Side::Output, "DAC max", "DAC上限", "输出 {n} 的上限"},
    {"out-lower", Side::Output, "DAC min", "DAC下限", "输出 {n} 的下限"},
    {"sensor-type", Side::Sensor, "Sensor input type", "传感器输入类型", "传感器类型"},
    {"value", Side::Input, "Live value", "实时物理量", "输入 {n} 的物理量"},
    {"raw", Side::Input, "Live AD value, protocol 1", "实时AD值 协议1", "输入 {n} 的原始读数，协议1"},
    {"raw-input", Side::Input, "Live AD value, protocol 2", "实时AD值 协议2", "输入 {n} 的原始读数，协议2"},
    {"raw-zoltex", Side::Input, "Live AD value, ZOLTEX", "实时AD值 ZOLTEX协议", "输入 {n} 的原始读数，ZOLTEX协议"},
    {"input-type", Side::Input, "Analog input type", "模拟量输入类型", "输入 {n} 的输入类型"},
    {"upper", Side::Input, "Physical max", "物理量上限", "输入 {n} 物理量的上限"},
    {"lower", Side::Input, "Physical min", "物理量下限", "输入 {n} 物理量的下限"},
    {"rate", Side::Input, "Conversion rate", "转换速率与使能", "输入 {n} 的转换速率"},
    {"display", Side::Input, "Display mode", "显示模式", "输入 {n} 的显示模式"},
};

// `text` with each "{n}" replaced by the channel's number.
std::string WithChannel(std::string_view text, int channel)
{
    std::string out(text);
    for (std::size_t at; (at = out.find("{n}")) != std::string::npos;)
        out.replace(at, 3, std::to_string(channel));
    return out;
}

std::vector<ValueGroup> BuildGroups()
{
    std::vector<ValueGroup> groups;
    auto add = [&groups](std::string id, bool folded, Texts title) {
        groups.push_back({std::move(id), static_cast<int>(groups.size()) + 1, folded, std::move(title)});
    };
    add("communication", false, {"Communication", "通讯参数"});
    for (int c = 1; c <= kOutputChannels; ++c)
        add("output" + std::to_string(c), false, {WithChannel("Output {n} (CH{n})", c), WithChannel("模拟量输出 CH{n}", c)});
    add("sensor", true, {"Sensor", "传感器"});
    for (int c = 1; c <= kInputChannels; ++c)
        add("input" + std::to_string(c), true, {WithChannel("Input CH{n}", c), WithChannel("输入 CH{n}", c)});
    return groups;
}

const ValueGroup& GroupOf(std::string_view id)
{
    for (const ValueGroup& g : ValueGroups())
        if (g.id == id)
            return g;
    return ValueGroups().front(); // not reached: every side's groups are built
}

// Every named entry's label, by name: each kind once for the module or once a channel.
std::map<std::string, ValueLabel, std::less<>> BuildLabels()
{
    std::map<std::string, ValueLabel, std::less<>> labels;
    std::map<Side, int> places;
    for (const KindRow& k : kKinds) {
        const int order = ++places[k.side];
        auto add = [&](const std::string& name, std::string_view group, int channel) {
            labels[name] = ValueLabel{&GroupOf(group), order, {std::string(k.en), std::string(k.zh)},
                                      {"", WithChannel(k.helpZh, channel)}};
        };
        switch (k.side) {
        case Side::Communication: add(std::string(k.name), "communication", 0); break;
        case Side::Sensor: add(std::string(k.name), "sensor", 0); break;
        case Side::Output:
            for (int c = 1; c <= kOutputChannels; ++c)
                add(std::string(k.name) + std::to_string(c), "output" + std::to_string(c), c);
            break;
        case Side::Input:
            for (int c = 1; c <= kInputChannels; ++c)
                add(std::string(k.name) + std::to_string(c), "input" + std::to_string(c), c);
            break;
        }
    }
    // The English help is the map's.
    for (const RegisterEntry& e : ModuleMap())
        if (const auto it = labels.find(e.name); it != labels.end())
            it->second.help.en = e.help;
    return labels;
}

} // namespace

const std::vector<ValueGroup>& ValueGroups()
{
    static const std::vector<ValueGroup> groups = BuildGroups();
    return groups;
}

const ValueLabel* LabelOf(const RegisterEntry& entry)
{
    static const std::map<std::string, ValueLabel, std::less<>> labels = BuildLabels();
    if (entry.name.empty())
        return nullptr;
    const auto it = labels.find(entry.name);
    return it == labels.end() ? nullptr : &it->second;
}

} // namespace kv31
