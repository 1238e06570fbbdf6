// What the serial transport is on every system; the system's own part is in serial_posix.cpp
// and serial_win32.cpp.
#include "serial_transport.h"

#include "port_lock.h"
#include "serial_rates.h"

namespace kv31 {

SerialTransport::SerialTransport(std::string device, PortLine line, std::string lockDirectory)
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

std::string SerialTransport::NoRowText(int rate)
{
    return std::to_string(rate) + " baud is not a rate of this system's ports";
}

bool SerialTransport::Reconfigure(const PortLine& line)
{
    m_refusedSettings = false;
    if (!m_handle || Lost())
        return false;
    std::string why = RateSupported(line.rate) ? std::string() : NoRowText(line.rate);
    if (why.empty() && !(why = ApplyLine(*m_handle, line)).empty())
        ApplyLine(*m_handle, m_line); // back to the settings before, as far as the port goes along
    if (!why.empty()) {
        m_refusedSettings = true;
        m_error = SettingsRefusedText(m_device, why);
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
