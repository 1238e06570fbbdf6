// What the command logic sees of the main window: its controls, reached by their form
// names. The window implements it over its widgets; tests use a plain in-memory form.
#pragma once

#include <string>

class IForm {
public:
    virtual ~IForm() = default;

    // Text of a text box, or caption of a label or check box.
    virtual std::string Text(const std::string& name) const = 0;
    virtual void SetText(const std::string& name, const std::string& text) = 0;
    // Selected entry of a list, -1 for none.
    virtual int ListIndex(const std::string& name) const = 0;
    // Selects an entry; an index without an entry leaves the list without a selection.
    virtual void SetListIndex(const std::string& name, int index) = 0;
    virtual bool Checked(const std::string& name) const = 0;
};
