#include "App/HeadphoneDetector.h"

#include "Platform/Core/Console.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"
#include "Platform/Services/PulseAudio/PulseSubscription.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 6> kRulingOutWords{"built-in", "macbook", "internal", "display", "monitor",
                                                          "lg "};
constexpr std::array<std::string_view, 17> kHeadphoneKeywords{
    "headphone", "headset", "airpod",     "earpod",          "earphone",   "earbud", "beats", "sony wh-", "sony wf-",
    "bose",      "jabra",   "sennheiser", "audio-technica", "skullcandy", "jbl",    "anker", "soundcore"};

bool containsAny(const std::string &text, const auto &words)
{
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

HeadphoneDetector::TransportType transportOf(const PulseSink &sink)
{
    const std::string bus = sink.property("device.bus").value_or("");
    if (bus == "bluetooth")
        return HeadphoneDetector::TransportType::Bluetooth;
    if (bus == "usb")
        return HeadphoneDetector::TransportType::USB;
    return HeadphoneDetector::TransportType::None;
}

std::pair<std::string, std::string> deviceKey(const PulseSink &sink)
{
    return {sink.name, sink.activePort ? sink.activePort->name : std::string()};
}

} // namespace

HeadphoneDetector &HeadphoneDetector::shared()
{
    static HeadphoneDetector detector{PulseConnection::Options{}};
    return detector;
}

HeadphoneDetector::HeadphoneDetector(const PulseConnection::Options &server, Clock &clock)
    : m_connection(PulseConnection::open(server)), m_reconnector({server, &clock})
{
    updateHeadphoneStatus();
    // Without a server yet, the detector waits for one as for one that went away.
    if (!setupDeviceChangeListener())
        connectionLost();
}

HeadphoneDetector::~HeadphoneDetector() = default;

bool HeadphoneDetector::isHeadphoneDevice(TransportType transportType, const std::string &deviceName)
{
    const std::string name = QString::fromStdString(deviceName).toLower().toStdString();
    if (containsAny(name, kRulingOutWords))
        return false;
    if (transportType == TransportType::Bluetooth || transportType == TransportType::BluetoothLE
        || transportType == TransportType::USB)
        return true;
    return containsAny(name, kHeadphoneKeywords);
}

HeadphoneDetector::OutputDevice HeadphoneDetector::describe(const std::optional<PulseSink> &sink)
{
    if (!sink)
        return {false, "No device"};
    // A plugged-in headphone jack is named by its port, as the desktop shows it.
    std::string name = sink->property("device.description").value_or("Unknown");
    if (sink->activePort && sink->activePort->name.find("headphones") != std::string::npos
        && !sink->activePort->description.empty())
        name = sink->activePort->description;
    return {isHeadphoneDevice(transportOf(*sink), name), name};
}

HeadphoneDetector::OutputDevice HeadphoneDetector::checkDefaultOutputDevice()
{
    std::optional<PulseSink> sink;
    if (m_connection)
        sink = m_connection->defaultSink();
    m_currentDevice = sink ? std::optional(deviceKey(*sink)) : std::nullopt;
    return describe(sink);
}

void HeadphoneDetector::updateHeadphoneStatus()
{
    const OutputDevice device = checkDefaultOutputDevice();
    const QString name = QString::fromStdString(device.deviceName);
    if (m_isHeadphoneConnected != device.isHeadphone) {
        m_isHeadphoneConnected = device.isHeadphone;
        emit isHeadphoneConnectedChanged(m_isHeadphoneConnected);
    }
    if (m_outputDeviceName != name) {
        m_outputDeviceName = name;
        emit outputDeviceNameChanged(m_outputDeviceName);
    }
    Console::print("HeadphoneDetector: Output device: " + device.deviceName
                   + ", isHeadphone: " + (device.isHeadphone ? "true" : "false"));
}

bool HeadphoneDetector::setupDeviceChangeListener()
{
    if (!m_connection)
        return false;
    // The default sink is named in the server's settings; its active port in the sink itself.
    m_propertyListener = std::make_unique<PulseSubscription>(
        m_connection, PulseSubscription::Server | PulseSubscription::Sinks,
        [this](const PulseSubscription::Event &) { deviceEvent(); }, [this] { connectionLost(); });
    return m_propertyListener->isActive();
}

void HeadphoneDetector::connectionLost()
{
    m_propertyListener.reset();
    m_connection.reset();
    if (m_currentDevice)
        updateHeadphoneStatus(); // "No device" until the server is back
    m_reconnector.start([this](std::shared_ptr<PulseConnection> connection) { return reconnect(std::move(connection)); });
}

bool HeadphoneDetector::reconnect(std::shared_ptr<PulseConnection> connection)
{
    if (!connection)
        return false;
    m_connection = std::move(connection);
    if (!setupDeviceChangeListener()) {
        m_propertyListener.reset();
        m_connection.reset();
        return false;
    }
    updateHeadphoneStatus();
    return true;
}

void HeadphoneDetector::deviceEvent()
{
    // Only a change of which device (or port) is the output counts; a change
    // of the device's other properties does not.
    const std::optional<PulseSink> sink = m_connection->defaultSink();
    const auto key = sink ? std::optional(deviceKey(*sink)) : std::nullopt;
    if (key != m_currentDevice)
        updateHeadphoneStatus();
}
