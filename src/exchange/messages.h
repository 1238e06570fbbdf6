// Message boxes as the logic asks for them; the window shows them, tests record them.
#pragma once

#include "product.h"

#include <string>

enum class MsgIcon { None, Information, Warning, Critical };

class Messages {
public:
    virtual ~Messages() = default;
    // A modal box with an OK button.
    virtual void Show(const std::string& text, MsgIcon icon = MsgIcon::None, const std::string& caption = kv31::kAppTitle) = 0;
};
