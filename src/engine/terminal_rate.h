// A terminal's rate by its number (Linux's termios2 with BOTHER): any rate its driver takes, not
// only those termios has a constant for. The kernel's termios2 clashes with the C library's
// termios, so it lives in a file of its own (terminal_rate_linux.cpp, kept out of unity builds).
#pragma once

namespace kv31 {

// Sets the open terminal `fd` to `rate` bits per second, in and out, and leaves the rest of its
// settings as they are: 0, or the errno of the call that failed.
int SetTerminalRate(int fd, int rate);
// The rate the terminal runs at as its driver reports it (the output rate; the input rate is
// the same unless set apart): above 0, or minus the errno of the call that failed.
int TerminalRate(int fd);

} // namespace kv31
