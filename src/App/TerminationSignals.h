#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <chrono>
#include <memory>
#include <optional>

// Turns SIGTERM, SIGINT and SIGHUP (a session logout, a kill, Ctrl+C, a closed
// terminal) into an ordinary quit of the event loop, so that they end the
// application through the same shutdown as its Quit buttons. catchEarly()
// installs the handler as the first step of the process, so that a signal that
// comes before the event loop runs is kept rather than fatal; the handler only writes a byte to a pipe. An instance,
// made once the application object exists, reads that pipe on the main thread
// and quits.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    // Sets up the pipe and the handlers once; false when they could not be.
    static bool catchEarly();

    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // When the latest signal came, taken once: a quit's time counts from it,
    // not from the moment the main thread got to it. None without a signal.
    static std::optional<std::chrono::steady_clock::time_point> takeSignalTime();

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};
