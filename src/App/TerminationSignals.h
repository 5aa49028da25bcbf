#pragma once

#include "OCR/HelperProcess.h"

#include <QObject>
#include <QSocketNotifier>

#include <memory>

// Turns SIGTERM and SIGINT (a session logout, a kill, Ctrl+C) into an ordinary
// quit of the event loop, so that they end the application through the same
// shutdown as its Quit buttons. The handler only writes a byte to a pipe; the
// main thread reads it and quits. One instance at a time; the signals get their
// default action back when it goes.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // False when the pipe or the handlers could not be set up.
    bool isInstalled() const { return m_installed; }

private:
    bool m_installed = false;
    UniqueFd m_readEnd;
    UniqueFd m_writeEnd;
    std::unique_ptr<QSocketNotifier> m_notifier; // goes before the pipe closes
};
