// The command groups' buttons driven through their names: the fixture, and the table-driven
// checks of request bytes, refusals and decodings that every group's cases use.
#pragma once

#include "exchange_fixture.h"
#include "module_commands.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

class CommandsTest : public ExchangeFixture {
protected:
    CommandContext context{cycle, form, messages};
    ModuleCommands commands{context, ModuleKeys{}};
    ButtonTable buttons = commands.Buttons();

    void Press(const std::string& button)
    {
        for (auto& [name, handler] : buttons)
            if (name == button)
                return handler();
        FAIL() << "no button " << button;
    }
};

using Setup = std::function<void(FakeForm&)>;
inline void None(FakeForm&) {}
// Selects list entries and fills fields before a button is pressed.
inline Setup Select(std::vector<std::pair<const char*, int>> lists, std::vector<std::pair<const char*, const char*>> texts = {})
{
    return [=](FakeForm& f) {
        for (const auto& [name, index] : lists)
            f.SetListIndex(name, index);
        for (const auto& [name, text] : texts)
            f.SetText(name, text);
    };
}

struct RequestCase {
    const char* name;
    Setup setup;
    const char* button;
    const char* request; // without CRC
    int pending;
};
class RequestTest : public CommandsTest, public testing::WithParamInterface<RequestCase> {};

struct RefusalCase {
    const char* name;
    Setup setup;
    const char* button;
    const char* message;
    int pendingAfter; // 99: left as it was
};
class RefusalTest : public CommandsTest, public testing::WithParamInterface<RefusalCase> {};

struct DecodeCase {
    const char* name;
    Setup setup; // after DACch and CHx select their first channel
    const char* readButton;
    const char* reply; // without CRC
    const char* control;
    std::string expected; // text, or list index as a number
};
class DecodeTest : public CommandsTest, public testing::WithParamInterface<DecodeCase> {};

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& p)
{
    return p.param.name;
}
