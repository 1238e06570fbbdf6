// The engine's transport over a serial device of the system itself (termios on Linux, the
// Win32 communications API on Windows): opened with the line settings given, 8 data bits, no
// flow control, DTR and RTS on. Reads wait at most the time asked and take what has come; a
// device lost while open (an adapter pulled out, the far end of a pseudo-terminal gone) fails
// every later call. On Linux the device is locked as terminal programs lock it (port_lock.h),
// so two programs never share a line; Windows opens a port for one program only.
#pragma once

#include "port_access.h"
#include "port_line.h"
#include "transport.h"

#include <memory>
#include <string>

namespace kv31 {

class SerialTransport final : public Transport {
public:
    // `device` is a path (/dev/ttyUSB0) or on Windows a port name (COM3); it names the port in
    // messages. Locks go to `lockDirectory` (empty: the system's; see port_lock.h).
    SerialTransport(std::string device, PortLine line, std::string lockDirectory = {});
    ~SerialTransport() override;
    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;

    // Opens and configures, stopping at the first step that fails; `error` says why in the
    // user's words (missing, busy, refused and how to fix it, not a serial port, settings the
    // port does not take and the system's reason).
    bool Open(std::string& error) override;
    void Close() override;
    bool IsOpen() const override;
    bool Write(const Bytes& frame) override;
    int Read(Bytes& into, int waitMs) override;
    std::string Name() const override { return m_device; }
    std::string LastError() const override { return m_error; }

    // Listening only (a bus monitor beside a master): the next Open opens the device for reading
    // alone and leaves its modem lines as they are (raising RTS could turn an RS-485 adapter's
    // driver on), and Write refuses. The lock is taken all the same: two programs reading one
    // device share its bytes between them, so neither would see the whole line.
    void SetListenOnly(bool on) { m_listenOnly = on; }

    // Changes the line settings; they take effect at the next Open.
    void SetLine(const PortLine& line) { m_line = line; }
    const PortLine& Line() const { return m_line; }
    // Sets the open port to other line settings at once: false when it does not take them
    // (RefusedSettings then tells, and the settings before stay) or is not open.
    bool Reconfigure(const PortLine& line);
    // Whether the last failed Open or Reconfigure failed on the line settings (the PC cannot use
    // them: the error then names the system's reason, or the rate the port runs at instead)
    // rather than on the port.
    bool RefusedSettings() const { return m_refusedSettings; }

    // Switches a modem line of the open port; a port without modem lines (a pseudo-terminal)
    // has nothing to switch and succeeds.
    enum class ModemLine { Dtr, Rts };
    bool SetModemLine(ModemLine which, bool on);
    // How long Write waits for a line that does not take the bytes before it gives them up (the
    // port stays open); 0 hands over what the driver takes at once and never waits.
    void SetWriteWait(int ms) { m_writeWaitMs = ms; }
    // Whether the open port's device went away (pulled out, the far end closed).
    bool Lost() const override;

    // A rate the PC's ports can be set to (a row of serial_rates.h); whether a port's driver
    // takes it shows when the port is set to it.
    static bool RateSupported(int rate);
    // Whether the device opens (it is not configured, and closed again at once), and if not,
    // why: missing, busy, refused, not a serial port.
    static PortCheck Check(const std::string& device, const std::string& lockDirectory = {});

    struct Handle; // the system's handle and what goes with it
    struct CloseHandle {
        void operator()(Handle* handle) const;
    };

private:
    // Sets an open port to `line`, whose rate has a row of the rate table: empty when the port
    // took it, else why not (the system's reason, or the rate it runs at instead). The
    // system's own part.
    static std::string ApplyLine(Handle& handle, const PortLine& line);
    // Why a rate without a row of the rate table is refused.
    static std::string NoRowText(int rate);

    std::string m_device;
    PortLine m_line;
    std::string m_lockDirectory;
    std::unique_ptr<Handle, CloseHandle> m_handle;
    std::string m_error;
    bool m_refusedSettings = false;
    bool m_listenOnly = false;
    int m_writeWaitMs = 2000; // a frame is a few hundred bytes: a line that takes none for this long is stuck
};

} // namespace kv31
