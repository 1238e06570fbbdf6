// Message boxes as the logic asks for them; the window shows them, tests record them.
#pragma once


#include <string>

namespace kv31 {
// Caption of message boxes.
inline constexpr const char* kAppTitle = "KV31-P调试软件";
} // namespace kv31

enum class MsgIcon { None, Information, Warning, Critical };

class Messages {
public:
    virtual ~Messages() = default;
    // A modal box with an OK button.
    virtual void Show(const std::string& text, MsgIcon icon = MsgIcon::None, const std::string& caption = kv31::kAppTitle) = 0;
};
