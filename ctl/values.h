// Reading values by name: what get does, shared with serve's GET /api/values so that both
// answer with the same JSON object.
#pragma once

#include "json.h"
#include "parameters.h"

#include "line_settings.h"

#include <cstdint>
#include <functional>
#include <optional>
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
    std::vector<std::string> notAsked; // names left unread after the module fell silent
};

// Reads each parameter in turn; `each` is told of every value read, as it is read. With
// `stopWhenSilent` a read without a reply ends the reading (kNoReply): the names after it go
// to `notAsked` instead of each waiting for its own timeout.
ValuesRead ReadValues(Session& s, const std::vector<const Parameter*>& params, Unit unit,
                      const std::function<void(const Parameter&, std::uint16_t)>& each = {}, bool stopWhenSilent = false);

// Reads every value of the map, as dump does: `asking` before each read, `read` after it (with
// its exit code; false stops the reading with kOutput, as when the output has gone). A value
// the module refuses is left out; the reading stops where the module is silent or the line
// gone (code kNoReply, kPortError or kInterrupted then).
ValuesRead DumpValues(Session& s, Unit unit, const std::function<void(const Parameter&)>& asking = {},
                      const std::function<bool(const Parameter&, int code, std::uint16_t)>& read = {});

// Where the module answers after its next start: the line settings and station it holds now
// (written ones take effect then). Nothing when it refused a read; an exit code when it did
// not answer at all (a restart would not reach it either).
struct NextStart {
    int code = 0;
    std::optional<int> station;
    std::optional<kv31::LineSettings> line;
};
// Reads the stored station and line settings, as restart does before it writes its key.
NextStart ReadNextStart(Session& s);
// "the module now answers at station 5, 19200 baud, 8E1: ..." when that is not where it was
// asked; empty otherwise.
std::string NowAnswersText(const Session& s, const NextStart& next);

// names --json's array: per name its register, how it is read and written, its unit, range (as
// a value is typed: decimals for values in tenths, counts for outputs) or choices, and its help;
// the numbers it is typed as in each unit it can be read in (`ranges`: by "raw", "V", "mA",
// each with min, max, scale and unit); the group it is shown in (`group`: id, order, folded,
// title), its place there (`order`), and its label and help in English and Chinese (`texts`).
Json NamesJson();

} // namespace ctl
