// What a command line names as its port, turned into the transport and framer that reach it: a
// serial device with RTU framing, or a gateway's connection (tcp://, rtu+tcp://) with the
// framing its mode takes.
#pragma once

#include "framer.h"
#include "gateway_address.h"
#include "port_line.h"
#include "transport.h"

#include <atomic>
#include <memory>
#include <string>

namespace kv31 {

struct Link {
    std::unique_ptr<Transport> transport;
    std::unique_ptr<Framer> framer;
};

// A gateway's connection: MBAP framing for Modbus TCP, RTU framing (replies ended by their
// computed length) for RTU over TCP. `interrupt` (set from a signal handler) ends a connect in
// progress.
Link GatewayLink(const GatewayAddress& address, int connectTimeoutMs, const std::atomic<bool>* interrupt = nullptr);
// A serial device at the line settings given.
Link SerialLink(const std::string& device, const PortLine& line);

} // namespace kv31
