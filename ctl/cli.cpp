/*
 * Runs one command line: options are parsed, --version and help answered, then the command is
 * looked up by name in the built-in table and then in `more`, its operand count and --json support
 * checked, and it is run with a Context; with --stats the line counts follow on err. Any
 * UsageError thrown in parsing, checking or by the command is printed after "kv31ctl: " and yields
 * kUsage.
 */
#include "cli.h"

#include "command.h"
#include "stats.h"

#include <array>

namespace ctl {

namespace {

constexpr std::array kCommands = {
    Command{"ports", 0, 0, true, CmdPorts},     Command{"scan", 0, 0, true, CmdScan},
    Command{"get", 1, -1, true, CmdGet},        Command{"set", 2, -1, true, CmdSet},
    Command{"restart", 0, 0, false, CmdRestart}, Command{"reset", 0, 0, false, CmdReset},
    Command{"dump", 0, 0, true, CmdDump},       Command{"apply", 1, -1, true, CmdApply},
    Command{"watch", 1, -1, true, CmdWatch},    Command{"names", 0, 0, true, CmdNames},
    Command{"commission", 1, 1, true, CmdCommission}, Command{"readdress", 0, 0, true, CmdReaddress},
    Command{"monitor", 0, 0, true, CmdMonitor},
};

} // namespace

int Run(int argc, char** argv, std::ostream& out, std::ostream& err, const std::atomic<bool>& interrupted, std::span<const Command> more)
{
    try {
        Options o = ParseOptions(argc, argv);
        // --version is answered only when the first word is not help, so "kv31ctl --version help"
        // prints the help.
        if (o.version && (o.words.empty() || o.words[0] != "help")) {
            out << "kv31ctl " KV31_VERSION "\n";
            return kOk;
        }
        // With no words the help goes to err and counts as a usage error; asked for with "help" it
        // goes to out and succeeds.
        if (o.words.empty() || o.words[0] == "help") {
            (o.words.empty() ? err : out) << kHelp;
            return o.words.empty() ? kUsage : kOk;
        }
        const std::string& name = o.words[0];
        const Command* command = nullptr;
        for (const Command& c : kCommands)
            if (name == c.name)
                command = &c;
        // Searched after the table and without stopping, so a command in `more` with a built-in's
        // name replaces it.
        for (const Command& c : more)
            if (name == c.name)
                command = &c;
        if (!command)
            throw UsageError{"unknown command \"" + name + "\" (kv31ctl --help lists them)"};
        // The command's own word is not an operand: "set a" gives 1, below set's minimum of 2,
        // hence "set needs NAME VALUE pairs".
        const int operands = static_cast<int>(o.words.size()) - 1;
        if (operands < command->minOperands)
            throw UsageError{name + (command->minOperands == 1 && command->maxOperands == 1 ? " needs one operand"
                                     : name == "apply"                                      ? " needs a FILE (- for standard input)"
                                     : name == "set"                                        ? " needs NAME VALUE pairs"
                                                                                            : " needs at least one NAME")};
        // A maxOperands of -1 skips this check.
        if (command->maxOperands >= 0 && operands > command->maxOperands)
            throw UsageError{name + (command->maxOperands == 0 ? " takes no operands" : " takes one operand") + " (got \"" + o.words.back()
                             + "\"); nothing was sent"};
        if (o.json && !command->json)
            throw UsageError{name + " has no --json output"};
        StatsBook stats;
        // The stats pointer is null without --stats, so sessions only add counts when asked.
        Context context{o, out, err, interrupted, o.stats ? &stats : nullptr};
        const int code = command->run(context);
        // The monitor counts what it heard per station itself.
        if (o.stats && command->run != CmdMonitor)
            PrintStats(err, stats, o.json);
        return code;
    } catch (const UsageError& e) {
        err << "kv31ctl: " << e.what << '\n';
        return kUsage;
    }
}

} // namespace ctl
