// A std::thread for the exchanges on one line. Qt's serial port wants an event dispatcher in
// the thread that opens it; a thread Qt did not start gets one from its first event loop, so
// each line thread makes one before anything else (without it every open warns on stderr).
#pragma once

#include <QEventLoop>

#include <thread>
#include <utility>

namespace ctl {

template <typename F>
std::thread LineThread(F&& body)
{
    return std::thread([body = std::forward<F>(body)]() mutable {
        QEventLoop dispatcher;
        body();
    });
}

} // namespace ctl
