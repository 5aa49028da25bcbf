#pragma once

#include <QObject>

// The system's sleep and wake, from logind's PrepareForSleep signal on the
// system bus. Only the signal of the bus name org.freedesktop.login1 counts, so
// no other program on the bus can fake a sleep. Without a system bus it stays
// silent.
class SleepWakeMonitor : public QObject
{
    Q_OBJECT
public:
    explicit SleepWakeMonitor(QObject *parent = nullptr);
    bool isConnected() const { return m_connected; }

signals:
    void willSleep();
    void didWake();

private slots:
    void prepareForSleep(bool start);

private:
    bool m_connected = false;
};
