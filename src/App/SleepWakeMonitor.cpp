#include "App/SleepWakeMonitor.h"

#include "Platform/Core/Console.h"

#include <QDBusConnection>

SleepWakeMonitor::SleepWakeMonitor(QObject *parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        Console::log("AppState", "No system bus: sleep and wake are not observed");
        return;
    }
    m_connected = bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                              "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
    if (!m_connected)
        Console::log("AppState", "Could not subscribe to PrepareForSleep: sleep and wake are not observed");
}

void SleepWakeMonitor::prepareForSleep(bool start)
{
    if (start)
        emit willSleep();
    else
        emit didWake();
}
