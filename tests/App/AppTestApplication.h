#pragma once

#include <QApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <functional>
#include <memory>

// A QApplication on the offscreen platform (or the display's, for tests that use X11).
inline std::unique_ptr<QApplication> makeTestApplication(bool offscreen = true)
{
    if (offscreen)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "lumora-tests";
    static char *argv[] = {name, nullptr};
    return std::make_unique<QApplication>(argc, argv);
}

// Runs the event loop until `done` holds or `milliseconds` pass; whether it held.
inline bool runUntil(const std::function<bool()> &done, int milliseconds = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}
