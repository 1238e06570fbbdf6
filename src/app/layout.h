// The main window's fixed layout: every control with its form name, container, position and
// size in 1/1440 inch (15 to a pixel at 96 dpi), caption or items, tooltip and font size.
#pragma once

#include <initializer_list>
#include <vector>

class QWidget;

// List: a drop-down list with no free text. Combo: an editable field with a list, whose
// field shows `text` while nothing is selected.
enum class ControlKind { Label, Frame, List, Combo, Button, TextBox, CheckBox, Pane };

enum ControlStyle : unsigned {
    Plain = 0,
    Centred = 1,       // text centred
    Blue = 2,          // blue text or frame caption
    Bold = 4,
    Highlight = 8,     // frame caption in the system highlight colour
    Hidden = 16,       // created hidden; nothing in the tool shows it
};

struct ControlSpec {
    const char* name;
    ControlKind kind;
    const char* container; // nullptr: the window
    int left, top, width, height;
    const char* text;      // caption or initial text
    const char* tooltip;
    double fontPt;         // 0: the window font
    unsigned style;
    std::vector<const char*> items;
};

inline constexpr int kTwipsPerPixel = 15;
inline constexpr double kWindowFontPt = 14.25;

// Frames as classic group boxes: the caption sits in the top border line.
inline constexpr const char* kFrameStyle =
    "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 7px; }"
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 6px; padding: 0 2px; }";

const std::vector<ControlSpec>& MainWindowLayout();

// Creates the controls of `layout` on `window`, each named after its form name, with captions
// and tooltips translated in the context "Layout" and list entries in "LayoutItems".
void BuildControls(QWidget* window, const std::vector<ControlSpec>& layout);

// "宋体", falling back to the CJK fonts found on a Linux desktop.
class QFont;
QFont SongTi(double pointSize, bool bold = false);
