// The module's own serial-line settings, station address, ID, reset of the communication
// parameters and restart.
#pragma once

#include "command_group.h"
#include "kv31_protocol.h"

#include <cstdint>

using kv31::ModuleKeys;

class CommSettingsCommands {
public:
    CommSettingsCommands(CommandContext context, ModuleKeys keys = {});

    void Command6();  // baud rate: set
    void Command7();  // baud rate: read (code 10)
    void Command60(); // parity: set
    void Command57(); // parity: read (code 51)
    void Command64(); // stop bits: set
    void Command65(); // stop bits: read (code 50)
    void Command21(); // station address: set
    void Command20(); // station address: read (code 9)
    void Command58(); // ID: read (code 15)
    void Command22(); // reset of the communication parameters (code 7)
    void Command59(); // restart

    // "43000" cannot be used: whenever bt selects it, 9600 is selected instead.
    void bt_SelectionChanged();

    ButtonTable Buttons();

private:
    void SetFromList(const char* list, std::uint16_t reg);
    void ReadIntoList(std::int32_t code, const char* list, std::uint16_t reg);
    void RegisterDecoders();

    CommandContext m;
    ModuleKeys m_keys;
};
