// --version and --help of the three programs, as help2man and a user at a terminal without a
// display ask them: the project's version, the usage, exit 0, nothing else started.
#include "run_program.h"
#include "test_paths.h"

#include <gtest/gtest.h>

namespace {

// No display at all: a program that started Qt's GUI here would fail to connect and abort.
const std::vector<std::string> kNoDisplay = {"QT_QPA_PLATFORM=xcb", "DISPLAY=", "WAYLAND_DISPLAY="};

struct InfoCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::string expected; // the whole output, or its start for a help text
    bool whole;
};

class ProgramInfo : public testing::TestWithParam<InfoCase> {};

TEST_P(ProgramInfo, AnswersWithoutADisplayAndExitsZero)
{
    const InfoCase& c = GetParam();
    const ProgramRun run = RunProgram(c.program, c.args, kNoDisplay);
    EXPECT_EQ(run.exit, 0) << run.err;
    if (c.whole)
        EXPECT_EQ(run.out, c.expected);
    else
        EXPECT_EQ(run.out.substr(0, c.expected.size()), c.expected) << run.out;
    EXPECT_EQ(run.err, "");
}

const std::string kVersion = KV31_PROJECT_VERSION;

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramInfo,
    testing::Values(InfoCase{"WindowVersion", KV31TOOL_PATH, {"--version"}, "kv31tool " + kVersion + "\n", true},
                    InfoCase{"WindowVersionAfterItsOptions", KV31TOOL_PATH, {"--lang", "en", "--version"}, "kv31tool " + kVersion + "\n", true},
                    InfoCase{"WindowHelp", KV31TOOL_PATH, {"--help"}, "Usage: kv31tool ", false},
                    InfoCase{"WindowShortHelp", KV31TOOL_PATH, {"-h"}, "Usage: kv31tool ", false},
                    InfoCase{"CtlVersion", KV31CTL_PATH, {"--version"}, "kv31ctl " + kVersion + "\n", true},
                    // Nothing is opened: the port does not exist.
                    InfoCase{"CtlVersionBeforeACommand", KV31CTL_PATH, {"--port", "/nonexistent", "--version", "get", "id"}, "kv31ctl " + kVersion + "\n", true},
                    InfoCase{"CtlHelp", KV31CTL_PATH, {"--help"}, "Usage: kv31ctl ", false},
                    InfoCase{"SimulatorVersion", KV31SIM_PATH, {"--version"}, "kv31sim " + kVersion + "\n", true},
                    InfoCase{"SimulatorHelp", KV31SIM_PATH, {"--help"}, "Usage: kv31sim ", false}),
    [](const auto& p) { return std::string(p.param.name); });

// Each help text names --version, as its manual page then does.
TEST(ProgramInfo, EveryHelpNamesVersion)
{
    for (const char* program : {KV31TOOL_PATH, KV31CTL_PATH, KV31SIM_PATH})
        EXPECT_NE(RunProgram(program, {"--help"}, kNoDisplay).out.find("--version"), std::string::npos) << program;
}

} // namespace
