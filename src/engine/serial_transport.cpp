// What the serial transport is on every system; the system's own part is in serial_posix.cpp
// and serial_win32.cpp.
#include "serial_transport.h"

#include "port_lock.h"
#include "serial_rates.h"

namespace kv31 {

SerialTransport::SerialTransport(std::string device, LineSettings line, std::string lockDirectory)
    : m_device(std::move(device))
    , m_line(line)
    , m_lockDirectory(lockDirectory.empty() ? DefaultLockDirectory() : std::move(lockDirectory))
{
}

SerialTransport::~SerialTransport()
{
    Close();
}

bool SerialTransport::RateSupported(int rate)
{
    return RateConstantOf(rate).has_value();
}

bool SerialTransport::Reconfigure(const LineSettings& line)
{
    m_refusedSettings = false;
    if (!m_handle || Lost())
        return false;
    if (!RateSupported(line.rate) || !StopBitCount(line.stopBits) || !ApplyLine(*m_handle, line)) {
        m_refusedSettings = true;
        m_error = SettingsRefusedText(m_device);
        return false;
    }
    m_line = line;
    return true;
}

bool SerialTransport::IsOpen() const
{
    return m_handle != nullptr;
}

void SerialTransport::Close()
{
    m_handle.reset();
}

} // namespace kv31
