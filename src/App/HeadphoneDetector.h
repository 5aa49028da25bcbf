#pragma once

#include "Platform/Core/Clock.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"
#include "Platform/Services/PulseAudio/PulseDevice.h"
#include "Platform/Services/PulseAudio/PulseReconnector.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class PulseSubscription;

// Whether the default audio output (the sound server's default sink) is a pair
// of headphones, published with the device's name, and kept current when the
// default sink or its active port changes. When the sound server goes away
// the output is "No device" until the detector has reconnected (with back-off,
// for as long as it lives) and published the output again. Lives on the main
// thread.
class HeadphoneDetector : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isHeadphoneConnected READ isHeadphoneConnected NOTIFY isHeadphoneConnectedChanged)
    Q_PROPERTY(QString outputDeviceName READ outputDeviceName NOTIFY outputDeviceNameChanged)

public:
    enum class TransportType { None = 0, Bluetooth, BluetoothLE, USB };

    struct OutputDevice
    {
        bool isHeadphone = false;
        std::string deviceName;
    };

    // Created on first use, connected to the session's sound server.
    static HeadphoneDetector &shared();

    // Follows the sound server that `server` names; `clock` paces the
    // reconnection's waits.
    explicit HeadphoneDetector(const PulseConnection::Options &server, Clock &clock = Clock::system());
    ~HeadphoneDetector() override;

    bool isHeadphoneConnected() const { return m_isHeadphoneConnected; }
    QString outputDeviceName() const { return m_outputDeviceName; }

    // Reads the default output again and publishes it.
    void updateHeadphoneStatus();

    // How a default sink is judged (nothing: no default output).
    static OutputDevice describe(const std::optional<PulseSink> &sink);
    static bool isHeadphoneDevice(TransportType transportType, const std::string &deviceName);

signals:
    void isHeadphoneConnectedChanged(bool connected);
    void outputDeviceNameChanged(const QString &name);

private:
    OutputDevice checkDefaultOutputDevice();
    // Whether the server accepted the listener.
    bool setupDeviceChangeListener();
    void deviceEvent();
    void connectionLost();
    // One try of the reconnection; whether it follows the server again.
    bool reconnect(std::shared_ptr<PulseConnection> connection);

    bool m_isHeadphoneConnected = false;
    QString m_outputDeviceName = QStringLiteral("Unknown");
    std::shared_ptr<PulseConnection> m_connection;
    std::unique_ptr<PulseSubscription> m_propertyListener;
    // The default sink and its active port as of the last update: a change of
    // either is a change of device.
    std::optional<std::pair<std::string, std::string>> m_currentDevice;
    PulseReconnector m_reconnector;
};
