#include "App/TerminationSignals.h"

#include "App/AppDelegate.h"
#include "Platform/Core/Console.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The pipe lives as long as the process: the handler may run at any moment, and
// a signal that comes while no instance reads it waits in the pipe.
int readEnd = -1;
volatile sig_atomic_t writeEnd = -1;

// SIGHUP: the terminal that started the program was closed.
constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The steady clock's nanoseconds at the latest signal; 0 when taken or none came.
std::atomic<std::int64_t> signalTime{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

void onSignal(int)
{
    const int savedErrno = errno;
    // clock_gettime may be called in a signal handler.
    timespec now {};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) == 0)
        signalTime.store(std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
    const char byte = 1;
    if (writeEnd >= 0)
        [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    errno = savedErrno;
}
} // namespace

bool TerminationSignals::catchEarly()
{
    if (readEnd >= 0)
        return true;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    readEnd = ends[0];
    writeEnd = ends[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : handledSignals)
        ::sigaction(signal, &action, nullptr);
    return true;
}

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    if (!catchEarly()) {
        Console::log("Lifecycle", "Termination signals are not handled: no pipe");
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(readEnd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [] {
        char buffer[16];
        while (::read(readEnd, buffer, sizeof buffer) > 0) {
        }
        Console::log("Lifecycle", "Termination signal received: quitting");
        AppDelegate::quit();
    });
}

TerminationSignals::~TerminationSignals() = default;

std::optional<std::chrono::steady_clock::time_point> TerminationSignals::takeSignalTime()
{
    const std::int64_t nanoseconds = signalTime.exchange(0);
    if (nanoseconds == 0)
        return std::nullopt;
    // The steady clock is CLOCK_MONOTONIC with libstdc++.
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}
