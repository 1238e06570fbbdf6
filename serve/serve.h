// kv31ctl serve: the module as a web page and an HTTP API (README: "The module in a browser").
#pragma once

#include "command.h"

namespace serve {

int CmdServe(ctl::Context& c);

} // namespace serve
