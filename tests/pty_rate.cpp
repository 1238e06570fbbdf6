// termios2 alone: <asm/termbits.h> clashes with the C library's <termios.h>.
#include "pty_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

int PtyRateOf(int fd)
{
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0)
        return -1;
    // A rate set by a constant (B9600) is in the constant; one set by its number in c_ospeed.
    if ((tio.c_cflag & CBAUD) == BOTHER)
        return static_cast<int>(tio.c_ospeed);
    switch (tio.c_cflag & CBAUD) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return -1;
    }
}

bool SetPtyRate(int fd, int rate)
{
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = static_cast<speed_t>(rate);
    tio.c_ospeed = static_cast<speed_t>(rate);
    return ::ioctl(fd, TCSETS2, &tio) == 0;
}
