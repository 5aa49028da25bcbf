#include "App/TerminationSignals.h"

#include "Platform/Console.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The pipe's write end of the living instance, -1 while none lives; all the
// handler touches.
volatile sig_atomic_t writeEnd = -1;

constexpr int handledSignals[] = {SIGTERM, SIGINT};

void onSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    if (writeEnd >= 0)
        [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    errno = savedErrno;
}
} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    int ends[2];
    if (writeEnd >= 0 || ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        Console::log("Lifecycle", "Termination signals are not handled: no pipe");
        return;
    }
    m_readEnd.reset(ends[0]);
    m_writeEnd.reset(ends[1]);
    writeEnd = ends[1];
    m_notifier = std::make_unique<QSocketNotifier>(m_readEnd.get(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        while (::read(m_readEnd.get(), buffer, sizeof buffer) > 0) {
        }
        Console::log("Lifecycle", "Termination signal received: quitting");
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : handledSignals)
        ::sigaction(signal, &action, nullptr);
    m_installed = true;
}

TerminationSignals::~TerminationSignals()
{
    if (!m_installed)
        return;
    for (const int signal : handledSignals)
        ::signal(signal, SIG_DFL);
    writeEnd = -1;
    m_notifier.reset();
}
