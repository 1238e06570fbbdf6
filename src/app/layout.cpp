#include "layout.h"

#include "kv31_protocol.h"
#include "product.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <string>

namespace {
using K = ControlKind;

std::vector<const char*> ToolRateItems()
{
    return {std::begin(kv31::kToolRates), std::end(kv31::kToolRates)};
}

// The module's baud codes in order: the rate, or "不支持" for a code without one.
std::vector<const char*> ModuleBaudItems()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (int rate : kv31::kModuleBaudRates)
            v.push_back(rate > 0 ? std::to_string(rate) : "不支持");
        return v;
    }();
    std::vector<const char*> items;
    for (const std::string& n : names)
        items.push_back(n.c_str());
    return items;
}
} // namespace

const std::vector<ControlSpec>& MainWindowLayout()
{
    static const std::vector<ControlSpec> layout = {
        {"Label5", K::Label, nullptr, 225, 120, 6360, 615, kv31::kProductName, "", 27.75, Centred | Blue | Bold, {}},
        {"Frame1", K::Frame, nullptr, 240, 840, 3810, 1095, "通迅口", "", 9, Plain, {}},
        {"ComboPort", K::List, "Frame1", 120, 240, 975, 300, "", "", 9, Plain, {}},
        {"Combt", K::List, "Frame1", 1200, 240, 1215, 330, "", "不支持43000", 10.5, Plain, ToolRateItems()},
        {"StopBit", K::List, "Frame1", 2520, 240, 1215, 330, "", "PC端停止位不支持1.5位", 10.5, Plain, {"1", "2"}},
        {"Parity", K::List, "Frame1", 2520, 600, 1215, 330, "", "校验", 10.5, Plain, {"None", "Odd", "Even"}},
        {"cmdClosePort", K::Button, "Frame1", 480, 600, 555, 345, "关闭", "", 9, Plain, {}},
        {"cmdOpenPort", K::Button, "Frame1", 1440, 585, 585, 345, "打开", "", 9, Plain, {}},
        {"Frame15", K::Frame, nullptr, 4200, 1080, 975, 810, "站地址", "", 10.5, Plain, {}},
        {"Slaveaddr", K::TextBox, "Frame15", 105, 315, 735, 375, "0", "需要配置的设备的站地址，广播请用0", 0, Centred, {}},
        {"Command22", K::Button, nullptr, 5280, 840, 1335, 495, "复位通信参数",
         "在模块上电2秒内发送指令可进行波特率，校验，停止位，站地址复位成9600，8 N 1 1", 9, Plain, {}},
        {"Command59", K::Button, nullptr, 5280, 1440, 1335, 495, "重启模块", "", 0, Plain, {}},
        {"Frame7", K::Frame, nullptr, 240, 2280, 3135, 855, "波特率", "", 10.5, Plain, {}},
        {"Command6", K::Button, "Frame7", 120, 360, 735, 375, "设置", "", 0, Plain, {}},
        {"bt", K::List, "Frame7", 960, 360, 1215, 330, "", "PC不支持43000", 10.5, Plain, ModuleBaudItems()},
        {"Command7", K::Button, "Frame7", 2280, 360, 735, 375, "读取", "", 0, Plain, {}},
        {"Label1", K::Label, nullptr, 3600, 2400, 855, 255, "通道选择", "", 10.5, Blue, {}},
        {"DACch", K::List, nullptr, 4560, 2400, 1215, 330, "", "先选择通道再操作", 10.5, Plain, {"CH1", "CH2"}},
        {"AD_OR_MA", K::CheckBox, nullptr, 3600, 2760, 1335, 285, "DA值", "选中后输入电压电流值", 9, Plain, {}},
        {"V_OR_I", K::CheckBox, nullptr, 5160, 2760, 855, 255, "电压", "选中后为电流值", 9.75, Plain, {}},
        {"Frame21", K::Frame, nullptr, 3600, 3120, 2895, 855, "模拟量输出设置", "", 10.5, Blue, {}},
        {"Command13", K::Button, "Frame21", 120, 360, 735, 375, "设置", "", 10.5, Plain, {}},
        {"DAC1", K::TextBox, "Frame21", 960, 360, 975, 375, "", "AD值：0~16000/电压电流值可带小数点", 0, Centred, {}},
        {"Command14", K::Button, "Frame21", 2040, 360, 735, 375, "读取", "", 10.5, Plain, {}},
        {"Frame23", K::Frame, nullptr, 240, 3240, 3135, 795, "校验", "", 10.5, Plain, {}},
        {"Command60", K::Button, "Frame23", 120, 240, 735, 375, "设置", "", 0, Plain, {}},
        {"usart_PS", K::List, "Frame23", 960, 240, 1095, 330, "", "", 10.5, Plain, {"NONE", "ODD", "EVEN"}},
        {"Command57", K::Button, "Frame23", 2280, 240, 735, 375, "读取", "", 0, Plain, {}},
        {"Frame24", K::Frame, nullptr, 240, 4200, 3135, 855, "停止位", "", 10.5, Plain, {}},
        {"Command64", K::Button, "Frame24", 120, 360, 735, 375, "设置", "", 0, Plain, {}},
        {"usart_stop", K::List, "Frame24", 960, 360, 1215, 330, "", "PC端不支持1.5，可使用2.0停止位测试", 10.5, Plain,
         {"1.0", "1.5", "2.0"}},
        {"Command65", K::Button, "Frame24", 2280, 360, 735, 375, "读取", "", 0, Plain, {}},
        {"Frame18", K::Frame, nullptr, 3600, 4200, 2910, 855, "上电值设置", "", 10.5, Blue, {}},
        {"Command37", K::Button, "Frame18", 75, 360, 855, 375, "设置", "", 0, Plain, {}},
        {"init_data", K::TextBox, "Frame18", 1035, 360, 855, 375, "", "0-16000或0~20MA/0~10V", 0, Centred, {}},
        {"Command36", K::Button, "Frame18", 1935, 360, 855, 375, "读取", "", 0, Plain, {}},
        {"Frame5", K::Frame, nullptr, 240, 5160, 3135, 855, "站地址设置", "", 10.5, Plain, {}},
        {"Command21", K::Button, "Frame5", 75, 360, 855, 375, "设置", "", 0, Plain, {}},
        {"fhGPRSaddr", K::TextBox, "Frame5", 1035, 360, 975, 375, "", "1-254", 0, Centred, {}},
        {"Command20", K::Button, "Frame5", 2160, 360, 855, 375, "读取", "", 0, Plain, {}},
        {"Frame11", K::Frame, nullptr, 3600, 5160, 2895, 810, "ID", "", 10.5, Plain, {}},
        {"random_ID", K::TextBox, "Frame11", 105, 315, 1695, 375, "", "随机ID，会重复", 0, Centred, {}},
        {"Command58", K::Button, "Frame11", 1920, 315, 855, 375, "读取", "", 0, Plain, {}},
        {"Frame2", K::Frame, nullptr, 240, 6120, 3135, 900, "满量程校准", "(-12.8-12.7)", 10.5, Highlight, {}},
        {"Command3", K::Button, "Frame2", 120, 360, 855, 375, "设置", "", 0, Plain, {}},
        {"just1", K::TextBox, "Frame2", 1080, 360, 975, 375, "0", "设置范围为(-128~127)", 0, Centred, {}},
        {"Command2", K::Button, "Frame2", 2160, 360, 855, 375, "读取", "", 0, Plain, {}},
        {"Command23", K::Button, nullptr, 5280, 6960, 825, 330, "CLR", "", 0, Plain, {}},
        // Its first line comes from the reply cycle when the window loads.
        {"txtMonitor", K::Pane, nullptr, 240, 7200, 6255, 1605, "", "", 9, Plain, {}},
    };
    return layout;
}

QFont SongTi(double pointSize, bool bold)
{
    QFont font;
    font.setFamilies({"宋体", "SimSun", "NSimSun", "WenQuanYi Zen Hei", "Noto Sans CJK SC", "Noto Serif CJK SC"});
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    return font;
}

void BuildControls(QWidget* window, const std::vector<ControlSpec>& layout)
{
    auto px = [](int twips) { return (twips + kTwipsPerPixel / 2) / kTwipsPerPixel; };
    for (const ControlSpec& c : layout) {
        QWidget* parent = c.container ? window->findChild<QWidget*>(c.container) : window;
        Q_ASSERT(parent);
        const QString text = QString::fromUtf8(c.text);
        QWidget* w = nullptr;
        switch (c.kind) {
        case ControlKind::Label: {
            auto* label = new QLabel(text, parent);
            if (c.style & Centred)
                label->setAlignment(Qt::AlignCenter);
            if (c.style & Blue)
                label->setStyleSheet("color: rgb(0, 0, 255);");
            w = label;
            break;
        }
        case ControlKind::Frame: {
            auto* frame = new QGroupBox(text, parent);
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
                list->addItem(QString::fromUtf8(item));
            list->setCurrentIndex(-1);
            w = list;
            break;
        }
        case ControlKind::Button:
            w = new QPushButton(text, parent);
            break;
        case ControlKind::TextBox: {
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
            auto* pane = new QPlainTextEdit(parent);
            pane->setReadOnly(true);
            pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            pane->setPlainText(text);
            w = pane;
            break;
        }
        }
        w->setObjectName(c.name);
        w->setGeometry(px(c.left), px(c.top), px(c.width), px(c.height));
        if (*c.tooltip)
            w->setToolTip(QString::fromUtf8(c.tooltip));
        if (c.fontPt > 0)
            w->setFont(SongTi(c.fontPt, c.style & Bold));
    }
}
