// Reading values by name: what get does, shared with serve's GET /api/values so that both
// answer with the same JSON object.
#pragma once

#include "json.h"
#include "parameters.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ctl {

class Session;

struct ValuesRead {
    Json json = Json::object(); // get --json's object: each name with its value, null where not read,
                                // and restart_pending where a value waits for the module's restart
    int code = 0;               // kOk, else the first failure's exit code (kPortError or
                                // kInterrupted: the reading stopped there)
    std::string why;            // the first failure's reason (also on the session's stderr)
};

// Reads each parameter in turn; `each` is told of every value read, as it is read.
ValuesRead ReadValues(Session& s, const std::vector<const Parameter*>& params, Unit unit,
                      const std::function<void(const Parameter&, std::uint16_t)>& each = {});

} // namespace ctl
