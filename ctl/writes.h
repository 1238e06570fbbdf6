// Writing values by name, shared by set, apply and commission: names checked before anything is
// sent, line settings and the station last, each write's echo checked (and read back when
// asked), stopping at the first failure with what was written and what was not.
#pragma once

#include "command.h"
#include "parameters.h"
#include "settings_file.h"

#include "kv31_protocol.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace ctl {

class Session;

// Throws UsageError for a name the map does not have.
const Parameter& Need(const std::string& name);
// A NAME of get, set or watch: a name of the map or a register by address (reg:ADDR, in:ADDR;
// for a write only reg:). Throws UsageError.
Parameter Operand(const std::string& word, bool toWrite);

// The restart and reset keys: the tool's settings, then --restart-key and --reset-key.
kv31::ModuleKeys Keys(const Options& o, std::ostream& err);

struct Write {
    const Parameter* p;
    std::uint16_t value;
};

// The writes of a settings file's pairs, every value checked; read-only names go to `skipped`
// (a dump holds them). Throws UsageError naming the file and line.
std::vector<Write> WritesOf(const std::vector<Setting>& settings, const std::string& path, std::vector<std::string>& skipped);

// The NAME VALUE pairs after apply's FILE (`words` is the command line's words, the command
// first), each checked as set checks its values: a name of the map that is not read only, a
// value it takes, every name once. Throws UsageError.
std::vector<Write> Overrides(const std::vector<std::string>& words);

// Values that take effect at the restart (line settings and the station address) go last: the
// module keeps answering as it is until then.
void LineSettingsLast(std::vector<Write>& writes);

struct WriteReport {
    int code = kOk;
    std::vector<std::string> written, notWritten;
    std::string failed, why; // where it stopped and why
    bool restarted = false;
};

// The report set --json and apply --json print: written, not_written, ok, and skipped,
// restarted, failed and error where they apply.
Json ReportJson(const WriteReport& r, const std::vector<std::string>& skipped, bool restartAsked);

// Told of each value written (and read back the same, when verified), as it goes.
using Written = std::function<void(const Write&)>;

// Writes in order, each read back when `verify`; stops at the first failure. With
// `restartKeys` the module is restarted once everything is written. A value read back other
// than written stops it with kVerify and what was read in `why` (in `unit`). Prints nothing
// itself (the session says why an exchange failed).
WriteReport WriteEach(Session& s, const std::vector<Write>& writes, bool verify, const kv31::ModuleKeys* restartKeys, Unit unit,
                      const Written& written = {});

// With --verbose, the line of each value written on `err`: "output1 = 4000 (verified)".
Written SayWritten(const Options& o, std::ostream& err, bool verified);

} // namespace ctl
