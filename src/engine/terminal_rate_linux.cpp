// termios2 alone: <asm/termbits.h> defines its own struct termios, so nothing here may include
// the C library's <termios.h>.
#include "terminal_rate.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace kv31 {

int SetTerminalRate(int fd, int rate)
{
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0)
        return errno;
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(rate);
    tio.c_ospeed = static_cast<speed_t>(rate);
    return ::ioctl(fd, TCSETS2, &tio) == 0 ? 0 : errno;
}

int TerminalRate(int fd)
{
    // The kernel keeps c_ospeed as the rate itself however the rate was set (a B constant
    // through termios, or a number), as the driver reports it.
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0)
        return -errno;
    return static_cast<int>(tio.c_ospeed);
}

} // namespace kv31
