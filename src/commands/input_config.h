// The input side of an eight-channel module (CHx): input types, sensor type, scaling limits,
// conversion rate, sensor enable and display mode. The controls are hidden; the handlers work
// when invoked.
#pragma once

#include "command_group.h"

#include <cstdint>

// Code tables between list indexes and the module's type codes. The index-to-code functions
// leave outData unchanged outside the table; the code-to-index functions give -1.
void Analog_ListIndex_to_type(std::uint8_t intype, std::uint8_t& outData);
void Analog_type_to_ListIndex(std::uint8_t intype, std::int16_t& outData);
void ListIndex_to_type(std::uint8_t intype, std::uint8_t& outData);
void type_to_ListIndex(std::uint8_t intype, std::int16_t& outData);

class InputConfigCommands {
public:
    explicit InputConfigCommands(CommandContext context);

    void Command40(); // analog input type: read (code 21)
    void Command41(); // analog input type: set
    void Command24(); // analog input type: set all channels
    void Command27(); // sensor type: read (code 20)
    void Command26(); // sensor type: set
    void Command51(); // upper limit: read (code 54)
    void Command50(); // upper limit: set
    void Command49(); // lower limit: read (code 55)
    void Command48(); // lower limit: set
    void Command43(); // conversion rate: read (code 56)
    void Command42(); // conversion rate: set
    void Command32(); // conversion rate: set all channels
    void Command44(); // sensor enable: read (code 57)
    void Command45(); // sensor enable: set
    void Command34(); // display mode: read (code 22)
    void Command35(); // display mode: set
    void Command33(); // display mode: set all channels

    ButtonTable Buttons();

private:
    int Channel(); // the CHx index, or -1 after telling the user
    int Selected(const char* list, const char* message); // the list's index, or -1 after telling
    void SetLimit(const char* field, std::uint16_t regCh1);
    void ReadLimit(std::int32_t code, const char* field, std::uint16_t regCh1);
    void ReadList(std::int32_t code, const char* list, std::uint16_t regCh1); // list: cleared, or null
    void SetIndex(const char* list, const char* message, std::uint16_t regCh1);
    void SetAll(const char* list, std::uint16_t reg0, bool analogType);
    void RegisterDecoders();

    CommandContext m;
};
