// One port opened for a command: the chosen port, its transport and the exchange engine, with
// reads and writes by parameter that report their failures the same way everywhere.
#pragma once

#include "command.h"
#include "engine.h"
#include "gateway.h"
#include "parameters.h"
#include "port_map.h"
#include "qt_sio.h"
#include "serial_transport.h"

#include <QJsonValue>

#include <atomic>
#include <memory>
#include <string>

namespace ctl {

struct PortChoice {
    PortMap map;
    int number;
    std::string device;
};
// A port number (through KV31_PORTS or the platform's numbering) or a device path.
PortChoice ChoosePort(const std::string& text);

// A port's transport and its framing: a serial port with RTU framing, or a gateway's
// connection (tcp://, rtu+tcp://) with the framing its mode takes.
struct Link {
    std::unique_ptr<kv31::Transport> transport;
    std::unique_ptr<kv31::Framer> framer;
};
// Throws UsageError for a malformed gateway address.
Link MakeLink(const Options& o, QtSio& sio, const PortChoice& port, const std::atomic<bool>& interrupted);

// The exit code of an exchange that did not answer.
int ExitOf(const kv31::ExchangeResult& r);

// Waits ms, looking at interrupted a slice at a time; false when interrupted.
bool Pause(int ms, const std::atomic<bool>& interrupted);

class Session {
public:
    explicit Session(Context& c);
    // Adds the line's counts to the command's --stats.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the port; on failure says why and gives the exit code.
    int Open();

    kv31::ExchangeOptions ExchangeOptions() const;
    kv31::ExchangeResult Exchange(const kv31::Request& request);

    // Reads one parameter; on failure says why on stderr (and in `why`) and gives the exit code.
    int Read(const Parameter& p, std::uint16_t& value, std::string* why = nullptr);
    // Writes one register and checks that the echo carries the value written.
    int Write(const std::string& what, std::uint16_t reg, std::uint16_t value, std::string* why = nullptr);

    kv31::Engine& engine() { return m_engine; }

private:
    Context& m_c;
    PortChoice m_port;
    QtSio m_sio;
    Link m_link;
    kv31::Engine m_engine;
};

// A value for JSON output: a number where the value is one, text otherwise.
QJsonValue JsonValue(const Parameter& p, std::uint16_t raw, Unit unit);
// Writes a JSON document and a line end.
void WriteJson(std::ostream& out, const QJsonValue& value, bool compact = false);

} // namespace ctl
