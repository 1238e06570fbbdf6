// Per output channel (DACch): the input source of the output and its upper and lower limits.
// The controls are hidden; the handlers work when invoked.
#pragma once

#include "command_group.h"

#include <cstdint>

class OutputLimitCommands {
public:
    explicit OutputLimitCommands(CommandContext context);

    void Command18(); // input source: set
    void Command19(); // input source: read (code 28)
    void Command16(); // upper limit: set
    void Command17(); // upper limit: read (code 32)
    void Command53(); // lower limit: set
    void Command15(); // lower limit: read (code 33)

    ButtonTable Buttons();

private:
    int Channel(); // the DACch index, or -1 after telling the user
    void SetLimit(const char* field, std::uint16_t regCh1);
    void ReadLimit(std::int32_t code, const char* field, std::uint16_t regCh1);
    void RegisterDecoders();

    CommandContext m;
};
