// JSON from outside (a request's body, a settings file) read in one bounded pass: nlohmann's
// parser drives a handler of its events that builds the value and refuses, before going on, a
// nesting deeper than a bound and (by choice) a key given twice in one object. A deep tree is
// never built, so nothing that walks the value afterwards (copying, dumping, destroying) can
// run out of stack, and the work stays linear in the text.
#pragma once

#include "http.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace web {

// How deep arrays and objects may nest: {"a": [1]} is 2 deep.
inline constexpr std::size_t kMaxJsonDepth = 64;

struct JsonRules {
    std::size_t maxDepth = kMaxJsonDepth;
    // An object that names a key twice is refused (the parser would keep only the last value).
    bool keysOnce = true;
};

enum class JsonFault {
    None,
    Syntax,   // not JSON (or a number no double holds)
    TooDeep,  // nested deeper than the bound
    KeyTwice, // an object names a key twice
};

struct JsonRead {
    Json value;          // the document; null when refused
    JsonFault fault = JsonFault::None;
    std::string error;   // empty when taken; else why, quoting at most a few dozen characters of the text
    std::size_t at = 0;  // when refused: how many bytes of the text had been read (the fault is just before)
    bool ok() const { return fault == JsonFault::None; }
};

// Reads `text` as one JSON document (nothing but blanks after it). The reasons: the parser's
// own words without its prefix ("syntax error while parsing value - invalid literal; last read:
// 'tru'"), "nested deeper than 64 levels", "the key \"output1\" is given twice".
JsonRead ParseJson(std::string_view text, const JsonRules& rules = {});

} // namespace web
