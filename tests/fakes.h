// In-memory stand-ins for the window: its controls and its message boxes.
#pragma once

#include "form.h"
#include "messages.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// FakeForm keeps every control in one map keyed by name. Setters create an entry on first use.
// Readers go through Get, so asking for an unknown name returns a default Control and adds nothing
// to the map.
class FakeForm : public IForm {
public:
    // An index of -1 means nothing is selected. count is how many items a list holds, and
    // SetListIndex uses it as the upper bound for an index.
    struct Control {
        std::string text;
        int index = -1;
        int count = 0;
        bool checked = false;
    };
    std::map<std::string, Control> controls;

    // Seeds the item counts that lists need before SetListIndex will accept an index, and the
    // texts some fields start with. A list left unseeded has count 0.
    FakeForm()
    {
        controls["Slaveaddr"].text = "1";
        controls["bt"].count = 12;
        controls["usart_PS"].count = 3;
        controls["usart_stop"].count = 3;
        controls["DACch"].count = 2;
        controls["DACOUT_Type1"].count = 9;
        controls["CHx"].count = 8;
        controls["Analog_type1"].count = 6;
        controls["Array_type"].count = 10;
        controls["CV_EN"].count = 9;
        controls["Sensor_EN"].count = 2;
        controls["disp_m"].count = 2;
        controls["MAV"].text = "0";
        controls["just1"].text = "0";
        controls["AD_OR_MA"].text = "DA值";
        controls["V_OR_I"].text = "电压";
    }

    std::string Text(const std::string& name) const override { return Get(name).text; }
    void SetText(const std::string& name, const std::string& text) override { controls[name].text = text; }
    int ListIndex(const std::string& name) const override { return Get(name).index; }
    void SetListIndex(const std::string& name, int index) override
    {
        Control& c = controls[name];
        // An index outside 0..count-1 becomes -1. For example, "usart_PS" with count 3 keeps 2 but
        // turns 3 into -1. A name never seeded has count 0, so every index becomes -1.
        c.index = index >= 0 && index < c.count ? index : -1;
    }
    bool Checked(const std::string& name) const override { return Get(name).checked; }

private:
    // Returns a copy, so const readers never insert into the map.
    Control Get(const std::string& name) const
    {
        const auto it = controls.find(name);
        return it == controls.end() ? Control{} : it->second;
    }
};

// Keeps each box shown, in order, so tests can check both what was shown and its icon and caption.
class RecordingMessages : public Messages {
public:
    struct Shown {
        std::string text;
        MsgIcon icon;
        std::string caption;
    };
    std::vector<Shown> shown;
    // Runs while a box is "open", as a modal box's own event loop would run other events.
    std::function<void()> whileOpen;
    void Show(const std::string& text, MsgIcon icon, const std::string& caption) override
    {
        // The box is recorded before whileOpen runs, so the callback already finds it in `shown`.
        shown.push_back({text, icon, caption});
        if (whileOpen)
            whileOpen();
    }
    std::string Last() const { return shown.empty() ? std::string("<none>") : shown.back().text; }
};
