// kv31ctl's commands, callable in-process: the arguments as given on the command line.
#pragma once

#include "options.h"

#include <atomic>
#include <ostream>

namespace ctl {

// Runs one command line. `interrupted` may be set from a signal handler: a command then ends
// within a fraction of a second, closing its port first.
int Run(int argc, char** argv, std::ostream& out, std::ostream& err, const std::atomic<bool>& interrupted);

} // namespace ctl
