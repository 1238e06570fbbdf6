// kv31ctl: the KV31-P from a shell or a test script.
#include "cli.h"

#include <QCoreApplication>

#include <csignal>
#include <iostream>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // The serial engine wants an application object; nothing here runs its event loop.
    QCoreApplication app(argc, argv);
    return ctl::Run(argc, argv, std::cout, std::cerr);
}
