// serve --keep-token: one access token kept in the user's own settings folder, so that the
// page's address (and a bookmark of it) stays the same from one start to the next.
#pragma once

#include <string>

namespace serve {

// Where the kept token lives: $XDG_CONFIG_HOME (or ~/.config) /kv31ctl/serve-token on Linux,
// %APPDATA%\kv31ctl\serve-token on Windows (the user's own profile).
std::string KeptTokenPath();

// The token kept at `path`: read when the file is there, else a new random one written there
// first (its folder made as needed; the file readable and writable by its owner alone). Empty
// with the reason in `error` when the file cannot be made or read, holds no usable token, or
// (on Linux) others may read it.
std::string KeptToken(const std::string& path, std::string& error);

} // namespace serve
