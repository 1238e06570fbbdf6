// How the module's values are put before a person: the group each belongs to (the window's
// grouping: the line, each output, the input module), its place there, and its label and help
// in English and Chinese. Kept beside the module map, for every front end that shows the map's
// values (kv31ctl's names document, the page of kv31ctl serve).
#pragma once

#include "module_map.h"

#include <string>
#include <vector>

namespace kv31 {

// A text in each language the front ends speak.
struct Texts {
    std::string en, zh;
};

struct ValueGroup {
    std::string id;      // "communication", "output1", "sensor", "input3"
    int order = 0;       // the groups' order, from 1
    bool folded = false; // the input module: the window does not show it; a page folds it away
    Texts title;         // "Output 1 (CH1)"
};

struct ValueLabel {
    const ValueGroup* group = nullptr;
    int order = 0;       // the value's place in its group, from 1
    Texts label;         // "Output value", the same for each channel's value of a kind
    Texts help;          // "value of output 1": in English the map's own help
};

// The groups in their order.
const std::vector<ValueGroup>& ValueGroups();

// The group, place and texts of a named entry of the map; nullptr for an entry without a name
// (a command register). Every named entry has one.
const ValueLabel* LabelOf(const RegisterEntry& entry);

} // namespace kv31
