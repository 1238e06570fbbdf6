// What every command group shares: the reply cycle it sends through, the window's controls,
// the message boxes, and the table of its buttons for the window to wire.
#pragma once

#include "form.h"
#include "messages.h"
#include "reply_cycle.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct CommandContext {
    ReplyCycle& cycle;
    IForm& form;
    Messages& messages;
};

using ButtonTable = std::vector<std::pair<std::string, std::function<void()>>>;
