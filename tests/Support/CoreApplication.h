#pragma once

#include <QCoreApplication>

#include <memory>

// An application object without a display, for tests of work delivered
// through its event loop.
inline std::unique_ptr<QCoreApplication> makeCoreApplication()
{
    static int argc = 1;
    static char name[] = "test";
    static char *argv[] = {name, nullptr};
    return std::make_unique<QCoreApplication>(argc, argv);
}
