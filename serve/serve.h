// kv31ctl serve: the module as a web page and an HTTP API (README: "The module in a browser").
#pragma once

#include "command.h"
#include "http_server.h"

#include <ostream>
#include <string>

namespace serve {

int CmdServe(ctl::Context& c);

// Listens on host:port; when that address is in use and `tries` is more than 0, on the first
// free one of the `tries` ports after it (saying so on `err`). A failure's reason in `error`
// names the cause of a taken address and the option that chooses another.
bool ListenOnFreePort(web::Server& server, const std::string& host, int port, int tries, std::ostream& err, std::string& error);

} // namespace serve
