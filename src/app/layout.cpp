/*
 * Describes every control of the main window as one table and builds Qt widgets from it.
 * Layout::Table gives each row a name, kind, containing frame, position and size in twips, text,
 * tooltip, font size, style flags and list entries; MainWindowLayout builds that table once and
 * hands out the same copy. BuildControls walks the rows in order, creating each widget under the
 * window or under its named frame, translating its texts, converting twips to pixels and applying
 * font and flags. List entries come from protocol name tables or from line-setting codes turned
 * into display text by helpers that keep their strings in function-local statics, so the pointers
 * in the table stay valid for the program's life.
 */
#include "layout.h"

#include "kv31_protocol.h"
#include "product.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace {
using K = ControlKind;

// Each entry is the view's own data pointer, which BuildControls later reads as a terminated C
// string, so every view must span a whole literal.
template <std::size_t N>
std::vector<const char*> Items(const std::array<std::string_view, N>& names)
{
    std::vector<const char*> items;
    for (std::string_view n : names)
        items.push_back(n.data()); // the tables hold string literals
    return items;
}

std::vector<const char*> AnalogTypeItems() { return Items(kv31::kAnalogTypeNames); }
std::vector<const char*> SensorTypeItems() { return Items(kv31::kSensorTypeNames); }
std::vector<const char*> ConversionRateItems() { return Items(kv31::kConversionRateNames); }
// Index 0 is CH1, so a list index is the channel number minus one.
std::vector<const char*> InputChannelItems() { return {"CH1", "CH2", "CH3", "CH4", "CH5", "CH6", "CH7", "CH8"}; }
// Source 0 is the set value; 1..8 an input channel.
std::vector<const char*> OutputSourceItems() { return {"设定值", "CH1", "CH2", "CH3", "CH4", "CH5", "CH6", "CH7", "CH8"}; }

std::vector<const char*> ToolRateItems()
{
    // Copies the tool's rate table in order, so a list index equals the table index.
    return {std::begin(kv31::kToolRates), std::end(kv31::kToolRates)};
}

// Stable texts for a list: pointers into `names`, which outlive the list.
std::vector<const char*> Pointers(const std::vector<std::string>& names)
{
    // The pointers stay valid only while `names` is neither changed nor destroyed; every caller
    // here passes a function-local static that is never modified.
    std::vector<const char*> items;
    for (const std::string& n : names)
        items.push_back(n.c_str());
    return items;
}

// The names of line settings (line_settings.h) as a list shows them: `shown` turns a name
// ("none", "1.5") into the list's text.
template <typename Code, std::size_t N>
std::vector<std::string> LineNames(const std::array<Code, N>& codes, std::string (*shown)(std::string))
{
    // The result keeps the order of `codes`, so a list index maps back to codes[index]; each name
    // is copied before `shown` edits it.
    std::vector<std::string> names;
    for (Code c : codes)
        names.push_back(shown(std::string(kv31::NameOf(c))));
    return names;
}

// These orders fix the list indices: None, Odd, Even for both parity lists, One, OneAndHalf, Two
// for the module's stop-bit list. Reordering them changes which index means which setting.
constexpr std::array kParities = {kv31::Parity::None, kv31::Parity::Odd, kv31::Parity::Even};
constexpr std::array kModuleStopBits = {kv31::StopBits::One, kv31::StopBits::OneAndHalf, kv31::StopBits::Two};

// The PC's port: "None", "Odd", "Even" and "1", "2", in the order cComm::OpenComm takes them.
std::vector<const char*> PcParityItems()
{
    // Capitalises only the first character: "none" becomes "None", "even" becomes "Even". The
    // static is built on the first call and reused.
    static const auto names = LineNames(kParities, [](std::string n) { return n.replace(0, 1, 1, static_cast<char>(std::toupper(static_cast<unsigned char>(n[0])))); });
    return Pointers(names);
}
std::vector<const char*> PcStopItems()
{
    // The PC's stop bits come from their own table and are shown exactly as named.
    static const auto names = LineNames(kv31::kPcStopBits, [](std::string n) { return n; });
    return Pointers(names);
}
// The module's codes in order: "NONE", "ODD", "EVEN" and "1.0", "1.5", "2.0".
std::vector<const char*> ModuleParityItems()
{
    // Upper-cases every character: "odd" becomes "ODD".
    static const auto names = LineNames(kParities, [](std::string n) {
        std::transform(n.begin(), n.end(), n.begin(), [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
        return n;
    });
    return Pointers(names);
}
std::vector<const char*> ModuleStopItems()
{
    // Appends ".0" only to a name without a dot: "1" becomes "1.0", "2" becomes "2.0", "1.5" stays
    // as it is.
    static const auto names = LineNames(kModuleStopBits, [](std::string n) { return n.find('.') == std::string::npos ? n + ".0" : n; });
    return Pointers(names);
}

// The module's baud codes in order: the rate, or "不支持" for a code without one.
std::vector<const char*> ModuleBaudItems()
{
    // Filled once by an immediately invoked lambda. A positive rate is shown as digits (9600
    // becomes "9600"); zero or below gets the fixed text that kLayoutTexts marks under
    // "LayoutItems", which BuildControls translates like any entry.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (int rate : kv31::kModuleBaudRates)
            v.push_back(rate > 0 ? std::to_string(rate) : "不支持");
        return v;
    }();
    return Pointers(names);
}

// The table's texts are marked with QT_TR_NOOP inside this class, so lupdate files them under
// "Layout", the context BuildControls translates them in.
class Layout {
    // Gives the class Qt's translation functions in the "Layout" context, the one BuildControls
    // passes to translate for captions and tooltips.
    Q_DECLARE_TR_FUNCTIONS(Layout)
public:
    static std::vector<ControlSpec> Table();
};

// Texts the table takes from elsewhere: the product's name (a caption), and list entries,
// which BuildControls translates in their own context "LayoutItems".
[[maybe_unused]] const char* const kLayoutTexts[] = {
    QT_TRANSLATE_NOOP("Layout", "KV31-P 调试软件"),
    QT_TRANSLATE_NOOP("LayoutItems", "不支持"),
    QT_TRANSLATE_NOOP("LayoutItems", "设定值"),
    QT_TRANSLATE_NOOP("LayoutItems", "关闭"),
    QT_TRANSLATE_NOOP("LayoutItems", "开启"),
    QT_TRANSLATE_NOOP("LayoutItems", "AD值"),
    QT_TRANSLATE_NOOP("LayoutItems", "物理量"),
};
} // namespace

// Built on the first call as a function-local static, so every caller shares one table and its
// entry pointers, which point into the helpers' statics, stay valid.
const std::vector<ControlSpec>& MainWindowLayout()
{
    static const std::vector<ControlSpec> layout = Layout::Table();
    return layout;
}

// Positions are twips relative to the row's container, not to the window. A row naming a container
// must come after that container's own row, since BuildControls looks the frame up among widgets
// already built; a missing container trips Q_ASSERT.
std::vector<ControlSpec> Layout::Table()
{
    // A font size of 0 keeps the parent's font. Rows flagged Hidden start invisible, and their
    // children, flagged Plain, vanish with them; several hidden rows sit beyond the window's
    // visible edge. Object names must be unique in the window, because container lookups and later
    // code find widgets by name.
    return {
        {"Label5", K::Label, nullptr, 225, 120, 6360, 615, kv31::kProductName, "", 27.75, Centred | Blue | Bold, {}},
        {"Frame1", K::Frame, nullptr, 240, 840, 3810, 1095, QT_TR_NOOP("通迅口"), "", 9, Plain, {}},
        {"ComboPort", K::List, "Frame1", 120, 240, 975, 300, "", "", 9, Plain, {}},
        {"Combt", K::List, "Frame1", 1200, 240, 1215, 330, "", QT_TR_NOOP("不支持43000"), 10.5, Plain, ToolRateItems()},
        {"StopBit", K::List, "Frame1", 2520, 240, 1215, 330, "", QT_TR_NOOP("PC端停止位不支持1.5位"), 10.5, Plain, PcStopItems()},
        {"Parity", K::List, "Frame1", 2520, 600, 1215, 330, "", QT_TR_NOOP("校验"), 10.5, Plain, PcParityItems()},
        {"cmdClosePort", K::Button, "Frame1", 480, 600, 555, 345, QT_TR_NOOP("关闭"), "", 9, Plain, {}},
        {"cmdOpenPort", K::Button, "Frame1", 1440, 585, 585, 345, QT_TR_NOOP("打开"), "", 9, Plain, {}},
        {"Frame15", K::Frame, nullptr, 4200, 1080, 975, 810, QT_TR_NOOP("站地址"), "", 10.5, Plain, {}},
        {"Slaveaddr", K::TextBox, "Frame15", 105, 315, 735, 375, "0", QT_TR_NOOP("需要配置的设备的站地址，广播请用0"), 0, Centred, {}},
        {"Command22", K::Button, nullptr, 5280, 840, 1335, 495, QT_TR_NOOP("复位通信参数"),
         QT_TR_NOOP("在模块上电2秒内发送指令可进行波特率，校验，停止位，站地址复位成9600，8 N 1 1"), 9, Plain, {}},
        {"Command59", K::Button, nullptr, 5280, 1440, 1335, 495, QT_TR_NOOP("重启模块"), "", 0, Plain, {}},
        {"Frame7", K::Frame, nullptr, 240, 2280, 3135, 855, QT_TR_NOOP("波特率"), "", 10.5, Plain, {}},
        {"Command6", K::Button, "Frame7", 120, 360, 735, 375, QT_TR_NOOP("设置"), "", 0, Plain, {}},
        {"bt", K::List, "Frame7", 960, 360, 1215, 330, "", QT_TR_NOOP("PC不支持43000"), 10.5, Plain, ModuleBaudItems()},
        {"Command7", K::Button, "Frame7", 2280, 360, 735, 375, QT_TR_NOOP("读取"), "", 0, Plain, {}},
        {"Label1", K::Label, nullptr, 3600, 2400, 855, 255, QT_TR_NOOP("通道选择"), "", 10.5, Blue, {}},
        {"DACch", K::List, nullptr, 4560, 2400, 1215, 330, "", QT_TR_NOOP("先选择通道再操作"), 10.5, Plain, {"CH1", "CH2"}},
        {"AD_OR_MA", K::CheckBox, nullptr, 3600, 2760, 1335, 285, QT_TR_NOOP("DA值"), QT_TR_NOOP("选中后输入电压电流值"), 9, Plain, {}},
        {"V_OR_I", K::CheckBox, nullptr, 5160, 2760, 855, 255, QT_TR_NOOP("电压"), QT_TR_NOOP("选中后为电流值"), 9.75, Plain, {}},
        {"Frame21", K::Frame, nullptr, 3600, 3120, 2895, 855, QT_TR_NOOP("模拟量输出设置"), "", 10.5, Blue, {}},
        {"Command13", K::Button, "Frame21", 120, 360, 735, 375, QT_TR_NOOP("设置"), "", 10.5, Plain, {}},
        {"DAC1", K::TextBox, "Frame21", 960, 360, 975, 375, "", QT_TR_NOOP("AD值：0~16000/电压电流值可带小数点"), 0, Centred, {}},
        {"Command14", K::Button, "Frame21", 2040, 360, 735, 375, QT_TR_NOOP("读取"), "", 10.5, Plain, {}},
        {"Frame23", K::Frame, nullptr, 240, 3240, 3135, 795, QT_TR_NOOP("校验"), "", 10.5, Plain, {}},
        {"Command60", K::Button, "Frame23", 120, 240, 735, 375, QT_TR_NOOP("设置"), "", 0, Plain, {}},
        {"usart_PS", K::List, "Frame23", 960, 240, 1095, 330, "", "", 10.5, Plain, ModuleParityItems()},
        {"Command57", K::Button, "Frame23", 2280, 240, 735, 375, QT_TR_NOOP("读取"), "", 0, Plain, {}},
        {"Frame24", K::Frame, nullptr, 240, 4200, 3135, 855, QT_TR_NOOP("停止位"), "", 10.5, Plain, {}},
        {"Command64", K::Button, "Frame24", 120, 360, 735, 375, QT_TR_NOOP("设置"), "", 0, Plain, {}},
        {"usart_stop", K::List, "Frame24", 960, 360, 1215, 330, "", QT_TR_NOOP("PC端不支持1.5，可使用2.0停止位测试"), 10.5, Plain,
         ModuleStopItems()},
        {"Command65", K::Button, "Frame24", 2280, 360, 735, 375, QT_TR_NOOP("读取"), "", 0, Plain, {}},
        {"Frame18", K::Frame, nullptr, 3600, 4200, 2910, 855, QT_TR_NOOP("上电值设置"), "", 10.5, Blue, {}},
        {"Command37", K::Button, "Frame18", 75, 360, 855, 375, QT_TR_NOOP("设置"), "", 0, Plain, {}},
        {"init_data", K::TextBox, "Frame18", 1035, 360, 855, 375, "", QT_TR_NOOP("0-16000或0~20MA/0~10V"), 0, Centred, {}},
        {"Command36", K::Button, "Frame18", 1935, 360, 855, 375, QT_TR_NOOP("读取"), "", 0, Plain, {}},
        {"Frame5", K::Frame, nullptr, 240, 5160, 3135, 855, QT_TR_NOOP("站地址设置"), "", 10.5, Plain, {}},
        {"Command21", K::Button, "Frame5", 75, 360, 855, 375, QT_TR_NOOP("设置"), "", 0, Plain, {}},
        {"fhGPRSaddr", K::TextBox, "Frame5", 1035, 360, 975, 375, "", "1-254", 0, Centred, {}},
        {"Command20", K::Button, "Frame5", 2160, 360, 855, 375, QT_TR_NOOP("读取"), "", 0, Plain, {}},
        {"Frame11", K::Frame, nullptr, 3600, 5160, 2895, 810, "ID", "", 10.5, Plain, {}},
        {"random_ID", K::TextBox, "Frame11", 105, 315, 1695, 375, "", QT_TR_NOOP("随机ID，会重复"), 0, Centred, {}},
        {"Command58", K::Button, "Frame11", 1920, 315, 855, 375, QT_TR_NOOP("读取"), "", 0, Plain, {}},
        {"Frame2", K::Frame, nullptr, 240, 6120, 3135, 900, QT_TR_NOOP("满量程校准"), "(-12.8-12.7)", 10.5, Highlight, {}},
        {"Command3", K::Button, "Frame2", 120, 360, 855, 375, QT_TR_NOOP("设置"), "", 0, Plain, {}},
        {"just1", K::TextBox, "Frame2", 1080, 360, 975, 375, "0", QT_TR_NOOP("设置范围为(-128~127)"), 0, Centred, {}},
        {"Command2", K::Button, "Frame2", 2160, 360, 855, 375, QT_TR_NOOP("读取"), "", 0, Plain, {}},
        {"Command23", K::Button, nullptr, 5280, 6960, 825, 330, "CLR", "", 0, Plain, {}},
        // Its first line comes from the reply cycle when the window loads.
        {"txtMonitor", K::Pane, nullptr, 240, 7200, 6255, 1605, "", "", 9, Plain, {}},

        // ---- Hidden: auto-detection -------------------------------------------------------
        {"Command1", K::Button, "Frame1", 4200, 225, 1335, 735, QT_TR_NOOP("自动查找"), QT_TR_NOOP("请先关闭串口"), 9, Hidden, {}},

        // ---- Hidden: output limits and source (on the window, beyond its right edge) -----
        {"Command18", K::Button, nullptr, 9120, 2880, 1095, 375, QT_TR_NOOP("设置输入源"), "", 9, Hidden, {}},
        {"DACOUT_Type1", K::List, nullptr, 10320, 2880, 975, 330, "", "", 9, Hidden, OutputSourceItems()},
        {"Command19", K::Button, nullptr, 11400, 2880, 855, 375, QT_TR_NOOP("读取"), "", 9, Hidden, {}},
        {"Command16", K::Button, nullptr, 9120, 3360, 1335, 375, QT_TR_NOOP("DAC上限设置"), "", 9, Hidden, {}},
        {"ADCOUT1_H", K::TextBox, nullptr, 10560, 3360, 855, 375, "", "-3276.8~3276.7", 0, Centred | Hidden, {}},
        {"Command17", K::Button, nullptr, 11520, 3360, 735, 375, QT_TR_NOOP("读取"), "", 9, Hidden, {}},
        {"Command53", K::Button, nullptr, 9120, 3840, 1335, 375, QT_TR_NOOP("DAC下限设置"), "", 9, Hidden, {}},
        {"ADCOUT1_L", K::TextBox, nullptr, 10560, 3840, 855, 375, "", "-3276.8~3276.7", 0, Centred | Hidden, {}},
        {"Command15", K::Button, nullptr, 11520, 3840, 735, 375, QT_TR_NOOP("读取"), "", 9, Hidden, {}},

        // ---- Hidden: input configuration -------------------------------------------------
        {"Frame10", K::Frame, nullptr, 10920, 5400, 1575, 810, QT_TR_NOOP("通道选择"), "", 10.5, Hidden, {}},
        {"CHx", K::List, "Frame10", 120, 360, 1215, 330, "", QT_TR_NOOP("先选择后操作"), 10.5, Plain, InputChannelItems()},
        {"Frame16", K::Frame, nullptr, 11040, 4320, 2895, 825, QT_TR_NOOP("显示模式"), "", 10.5, Hidden, {}},
        {"Command35", K::Button, "Frame16", 60, 330, 540, 375, QT_TR_NOOP("设置"), "", 9, Plain, {}},
        {"disp_m", K::Combo, "Frame16", 645, 330, 780, 330, QT_TR_NOOP("请选择"), "", 9, Plain, Items(kv31::kDisplayModeNames)},
        {"Command34", K::Button, "Frame16", 1470, 330, 540, 375, QT_TR_NOOP("读取"), "", 9, Plain, {}},
        {"Command33", K::Button, "Frame16", 2055, 330, 780, 375, "set all CH", "", 9, Plain, {}},
        {"Frame4", K::Frame, nullptr, 14640, 9240, 3375, 825, QT_TR_NOOP("模拟量输入类型设置"), "", 10.5, Hidden, {}},
        {"Command41", K::Button, "Frame4", 75, 330, 615, 375, QT_TR_NOOP("设置"), "", 9, Plain, {}},
        {"Analog_type1", K::Combo, "Frame4", 735, 330, 1095, 330, QT_TR_NOOP("请选择"), "", 9, Plain, AnalogTypeItems()},
        {"Command40", K::Button, "Frame4", 1875, 330, 615, 375, QT_TR_NOOP("读取"), "", 9, Plain, {}},
        {"Command24", K::Button, "Frame4", 2535, 330, 780, 375, "set all CH", "", 9, Plain, {}},
        {"Frame8", K::Frame, nullptr, 10920, 10800, 2895, 855, QT_TR_NOOP("传感器输入类型"), "", 10.5, Hidden, {}},
        {"Command26", K::Button, "Frame8", 120, 360, 735, 375, QT_TR_NOOP("设置"), "", 0, Plain, {}},
        {"Array_type", K::Combo, "Frame8", 960, 360, 1095, 330, QT_TR_NOOP("请选择"), "", 10.5, Plain, SensorTypeItems()},
        {"Command27", K::Button, "Frame8", 2160, 360, 615, 375, QT_TR_NOOP("读取"), "", 0, Plain, {}},
        {"Frame9", K::Frame, nullptr, 14640, 10200, 3375, 1335, QT_TR_NOOP("物理量设置"), "", 10.5, Hidden, {}},
        {"Command50", K::Button, "Frame9", 75, 330, 1095, 375, QT_TR_NOOP("上限设置"), "", 9, Plain, {}},
        {"Conversion_H", K::TextBox, "Frame9", 1215, 330, 975, 375, "", "-3276.8~32767", 0, Centred, {}},
        {"Command51", K::Button, "Frame9", 2235, 330, 1065, 375, QT_TR_NOOP("上限读取"), "", 9, Plain, {}},
        {"Command48", K::Button, "Frame9", 75, 825, 1095, 375, QT_TR_NOOP("下限设置"), "", 9, Plain, {}},
        {"Conversion_L", K::TextBox, "Frame9", 1215, 825, 975, 375, "", "-3276.8~32767", 0, Centred, {}},
        {"Command49", K::Button, "Frame9", 2235, 825, 1065, 375, QT_TR_NOOP("下限读取"), "", 9, Plain, {}},
        {"Frame12", K::Frame, nullptr, 14640, 11640, 3375, 825, QT_TR_NOOP("转换速率与使能"), "", 10.5, Hidden, {}},
        {"Command42", K::Button, "Frame12", 75, 330, 615, 375, QT_TR_NOOP("设置"), "", 9, Plain, {}},
        {"CV_EN", K::Combo, "Frame12", 735, 330, 1095, 330, QT_TR_NOOP("请选择"), "", 9, Plain, ConversionRateItems()},
        {"Command43", K::Button, "Frame12", 1875, 330, 615, 375, QT_TR_NOOP("读取"), "", 9, Plain, {}},
        {"Command32", K::Button, "Frame12", 2535, 330, 780, 375, "set all CH", "", 9, Plain, {}},
        {"Frame13", K::Frame, nullptr, 10920, 9840, 3375, 825, QT_TR_NOOP("传感器输入使能"), "", 10.5, Hidden, {}},
        {"Command45", K::Button, "Frame13", 120, 330, 735, 375, QT_TR_NOOP("设置"), "", 0, Plain, {}},
        {"Sensor_EN", K::Combo, "Frame13", 960, 330, 1215, 330, QT_TR_NOOP("请选择"), "", 10.5, Plain, Items(kv31::kSensorEnableNames)},
        {"Command44", K::Button, "Frame13", 2280, 330, 735, 375, QT_TR_NOOP("读取"), "", 0, Plain, {}},

        // ---- Hidden: live readings -------------------------------------------------------
        {"Frame3", K::Frame, nullptr, 14760, 3480, 2895, 4500, QT_TR_NOOP("实时物理量"), "", 10.5, Hidden, {}},
        {"Command8", K::Button, "Frame3", 120, 300, 1215, 375, QT_TR_NOOP("读取CH1"), "", 9, Plain, {}},
        {"CH1", K::TextBox, "Frame3", 1440, 300, 1335, 375, "", "", 0, Centred, {}},
        {"Command9", K::Button, "Frame3", 120, 760, 1215, 375, QT_TR_NOOP("读取CH2"), "", 9, Plain, {}},
        {"CH2", K::TextBox, "Frame3", 1440, 760, 1335, 375, "", "", 0, Centred, {}},
        {"Command10", K::Button, "Frame3", 120, 1220, 1215, 375, QT_TR_NOOP("读取CH3"), "", 9, Plain, {}},
        {"CH3", K::TextBox, "Frame3", 1440, 1220, 1335, 375, "", "", 0, Centred, {}},
        {"Command11", K::Button, "Frame3", 120, 1680, 1215, 375, QT_TR_NOOP("读取CH4"), "", 9, Plain, {}},
        {"CH4", K::TextBox, "Frame3", 1440, 1680, 1335, 375, "", "", 0, Centred, {}},
        {"Command31", K::Button, "Frame3", 120, 2140, 1215, 375, QT_TR_NOOP("读取CH5"), "", 9, Plain, {}},
        {"CH5", K::TextBox, "Frame3", 1440, 2140, 1335, 375, "", "", 0, Centred, {}},
        {"Command30", K::Button, "Frame3", 120, 2600, 1215, 375, QT_TR_NOOP("读取CH6"), "", 9, Plain, {}},
        {"CH6", K::TextBox, "Frame3", 1440, 2600, 1335, 375, "", "", 0, Centred, {}},
        {"Command29", K::Button, "Frame3", 120, 3060, 1215, 375, QT_TR_NOOP("读取CH7"), "", 9, Plain, {}},
        {"CH7", K::TextBox, "Frame3", 1440, 3060, 1335, 375, "", "", 0, Centred, {}},
        {"Command28", K::Button, "Frame3", 120, 3520, 1215, 375, QT_TR_NOOP("读取CH8"), "", 9, Plain, {}},
        {"CH8", K::TextBox, "Frame3", 1440, 3520, 1335, 375, "", "", 0, Centred, {}},
        {"Command12", K::Button, "Frame3", 120, 3990, 2655, 375, QT_TR_NOOP("读取所有"), "", 9, Plain, {}},
        {"Frame6", K::Frame, nullptr, 10920, 11760, 3375, 735, QT_TR_NOOP("模块温度"), "", 10.5, Hidden, {}},
        {"NtcTemp", K::TextBox, "Frame6", 105, 270, 1935, 375, "", "", 0, Centred, {}},
        {"Command25", K::Button, "Frame6", 2160, 270, 855, 375, QT_TR_NOOP("读取"), "", 0, Plain, {}},
        {"Frame14", K::Frame, nullptr, 10920, 6480, 2895, 810, QT_TR_NOOP("实时AD值（16Bit)协议1"), "", 10.5, Hidden, {}},
        {"CH_data16Bit", K::TextBox, "Frame14", 105, 315, 1695, 375, "", "", 0, Centred, {}},
        {"Command47", K::Button, "Frame14", 1920, 315, 855, 375, QT_TR_NOOP("读取"), "", 0, Plain, {}},
        {"Frame17", K::Frame, nullptr, 10920, 7440, 2895, 810, QT_TR_NOOP("实时AD值（16Bit)协议2"), "", 10.5, Hidden, {}},
        {"CH_data16BitX2", K::TextBox, "Frame17", 105, 315, 1695, 375, "", "", 0, Centred, {}},
        {"Command46", K::Button, "Frame17", 1920, 315, 855, 375, QT_TR_NOOP("读取"), "", 0, Plain, {}},
        {"Frame19", K::Frame, nullptr, 10920, 8880, 2895, 810, QT_TR_NOOP("实时AD值（16Bit)ZOLTEX协议"), "", 10.5, Hidden, {}},
        {"CH_data16BitZX", K::TextBox, "Frame19", 105, 315, 1695, 375, "", "", 0, Centred, {}},
        {"Command52", K::Button, "Frame19", 1920, 315, 855, 375, QT_TR_NOOP("读取"), "", 0, Plain, {}},
        {"MAV", K::Label, nullptr, 10920, 8280, 3135, 495, "0", QT_TR_NOOP("不显示时请先读取输入类型"), 21.75, Centred | Hidden, {}},
    };
}

QFont SongTi(double pointSize, bool bold)
{
    QFont font;
    // Families are tried in this order and the first one installed is used, so CJK text still
    // renders where the first two are absent.
    font.setFamilies({"宋体", "SimSun", "NSimSun", "WenQuanYi Zen Hei", "Noto Sans CJK SC", "Noto Serif CJK SC"});
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    return font;
}

void BuildControls(QWidget* window, const std::vector<ControlSpec>& layout)
{
    // Rounds to the nearest pixel by adding half a pixel's worth of twips before the integer
    // division; this holds only for non-negative twips, which is all the table uses.
    auto px = [](int twips) { return (twips + kTwipsPerPixel / 2) / kTwipsPerPixel; };
    for (const ControlSpec& c : layout) {
        // findChild searches all descendants by object name and returns one match, which is why
        // container names must be unique and built earlier.
        QWidget* parent = c.container ? window->findChild<QWidget*>(c.container) : window;
        Q_ASSERT(parent);
        // A text without a catalogue entry, such as "CLR" or "set all CH", comes back unchanged.
        const QString text = QCoreApplication::translate("Layout", c.text);
        QWidget* w = nullptr;
        switch (c.kind) {
        case ControlKind::Label: {
            auto* label = new QLabel(parent);
            // Plain text, so a caption is never interpreted as markup.
            label->setTextFormat(Qt::PlainText);
            label->setText(text);
            if (c.style & Centred)
                label->setAlignment(Qt::AlignCenter);
            if (c.style & Blue)
                label->setStyleSheet("color: rgb(0, 0, 255);");
            w = label;
            break;
        }
        case ControlKind::Frame: {
            auto* frame = new QGroupBox(text, parent);
            // The two style sheets replace each other rather than combine: a frame flagged both
            // Blue and Highlight takes the highlight colour only.
            if (c.style & Blue)
                frame->setStyleSheet("QGroupBox { color: rgb(0, 0, 255); }");
            if (c.style & Highlight)
                frame->setStyleSheet("QGroupBox { color: palette(highlight); }");
            w = frame;
            break;
        }
        case ControlKind::List: {
            auto* list = new QComboBox(parent);
            for (const char* item : c.items)
                list->addItem(QCoreApplication::translate("LayoutItems", item));
            // Adding the first entry makes it current; resetting to -1 leaves nothing selected, so
            // currentIndex() reads -1 until the user chooses.
            list->setCurrentIndex(-1);
            w = list;
            break;
        }
        case ControlKind::Combo: {
            // Only the selected entry counts: typed text selects nothing and adds no entry.
            auto* combo = new QComboBox(parent);
            combo->setEditable(true);
            // NoInsert keeps Enter from appending typed text as an entry, and without a completer
            // typed text is never completed into an existing entry.
            combo->setInsertPolicy(QComboBox::NoInsert);
            combo->setCompleter(nullptr);
            for (const char* item : c.items)
                combo->addItem(QCoreApplication::translate("LayoutItems", item));
            // Clearing the selection also clears the edit text, so the row's prompt text must be
            // set after it to stay visible.
            combo->setCurrentIndex(-1);
            combo->setEditText(text);
            w = combo;
            break;
        }
        case ControlKind::Button:
            w = new QPushButton(text, parent);
            break;
        case ControlKind::TextBox: {
            // The row's text is the initial content, such as "0" for the station address.
            auto* edit = new QLineEdit(text, parent);
            if (c.style & Centred)
                edit->setAlignment(Qt::AlignCenter);
            w = edit;
            break;
        }
        case ControlKind::CheckBox:
            w = new QCheckBox(text, parent);
            break;
        case ControlKind::Pane: {
            // Read-only, with the scroll bar always present so the pane's width does not change as
            // text arrives.
            auto* pane = new QPlainTextEdit(parent);
            pane->setReadOnly(true);
            pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            pane->setPlainText(text);
            w = pane;
            break;
        }
        }
        // Later rows' container lookups match this name.
        w->setObjectName(c.name);
        w->setGeometry(px(c.left), px(c.top), px(c.width), px(c.height));
        // `tooltip` is dereferenced, so every row must give at least "" and never a null pointer;
        // an empty tooltip is skipped.
        if (*c.tooltip)
            w->setToolTip(QCoreApplication::translate("Layout", c.tooltip));
        // Bold takes effect only with a positive font size: Label5 (27.75, Bold) gets a bold font,
        // while Slaveaddr (0) keeps its frame's font.
        if (c.fontPt > 0)
            w->setFont(SongTi(c.fontPt, c.style & Bold));
        // Hiding a widget before its window appears marks it explicitly hidden, so showing the
        // window does not show it.
        if (c.style & Hidden)
            w->setVisible(false);
    }
}
