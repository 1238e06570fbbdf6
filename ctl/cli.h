// kv31ctl's commands, callable in-process: the arguments as given on the command line.
#pragma once

#include <ostream>

namespace ctl {

enum Exit : int {
    kOk = 0,
    kUsage = 1,      // usage or an invalid value; nothing was written
    kNoReply = 2,    // no valid reply (timeout, or a corrupted or mismatched one)
    kException = 3,  // the module answered with an exception
    kPortError = 4,  // port missing, busy or refused
    kVerify = 5,     // apply: a value read back differs from the one written
};

int Run(int argc, char** argv, std::ostream& out, std::ostream& err);

} // namespace ctl
