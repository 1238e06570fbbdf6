// Message boxes as the logic asks for them; the window shows them, tests record them.
#pragma once


#include <string>

namespace kv31 {
// The product's name, in its two spellings: the message boxes' caption writes it without a
// space, the window's title line and the splash with one.
inline constexpr const char* kAppTitle = "KV31-P调试软件";
inline constexpr const char* kProductName = "KV31-P 调试软件";
} // namespace kv31

enum class MsgIcon { None, Information, Warning, Critical };

class Messages {
public:
    virtual ~Messages() = default;
    // A modal box with an OK button.
    virtual void Show(const std::string& text, MsgIcon icon = MsgIcon::None, const std::string& caption = kv31::kAppTitle) = 0;
};
