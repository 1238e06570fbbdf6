// kv31ctl's commands, callable in-process: the arguments as given on the command line.
#pragma once

#include "command.h"
#include "options.h"

#include <atomic>
#include <ostream>
#include <span>

namespace ctl {

// Runs one command line. `interrupted` may be set from a signal handler: a command then ends
// within a fraction of a second, closing its port first. `more`: commands the program adds to
// the table (kv31ctl's serve, from a room of its own).
int Run(int argc, char** argv, std::ostream& out, std::ostream& err, const std::atomic<bool>& interrupted,
        std::span<const Command> more = {});

} // namespace ctl
