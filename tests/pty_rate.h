// A terminal's rate as the kernel holds it, read and set by the tests themselves (termios2),
// apart from the code under test: a pseudo-terminal keeps any rate set on it, 43000 and 56000
// too, so what a program set shows there.
#pragma once

// The terminal's output rate in bits per second, or -1 when it cannot be read.
int PtyRateOf(int fd);
// Sets the terminal's rate, in and out, by its number: false when the kernel refused it.
bool SetPtyRate(int fd, int rate);
