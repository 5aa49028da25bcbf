#include "App/HeadphoneDetector.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"
#include "Support/CoreApplication.h"
#include "Support/PulseAudioServer.h"
#include "Support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

using Transport = HeadphoneDetector::TransportType;

TEST(HeadphoneDetectorTest, JudgesDevicesByNameAndTransport)
{
    struct Case
    {
        Transport transport;
        std::string name;
        bool isHeadphone;
    };
    for (const Case &c : std::vector<Case>{
             {Transport::None, "MacBook Pro Speakers", false},
             {Transport::USB, "macbook air speakers", false},
             {Transport::Bluetooth, "JBL Flip 5", true},
             {Transport::USB, "Generic USB Audio", true},
             {Transport::BluetoothLE, "Speaker", true},
             {Transport::USB, "LG UltraFine Display Audio", false},
             {Transport::USB, "Studio Monitor", false},
             {Transport::None, "External Headphones", true},
             {Transport::Bluetooth, "AirPods Pro", true},
             {Transport::None, "Jabra Evolve", true},
             {Transport::None, "Unknown", false},
             {Transport::None, "Built-in Audio Analog Stereo", false},
             {Transport::Bluetooth, "Internal Speakers", false},
             {Transport::None, "LG Headphones", false},
             {Transport::None, "LG", false},
         })
        EXPECT_EQ(HeadphoneDetector::isHeadphoneDevice(c.transport, c.name), c.isHeadphone) << c.name;
}

TEST(HeadphoneDetectorTest, NamesTheSinkOrItsHeadphoneJack)
{
    auto sink = [](std::map<std::string, std::string> properties, std::optional<PulsePort> port) {
        PulseSink device;
        device.name = "sink";
        device.properties = std::move(properties);
        device.activePort = std::move(port);
        return std::optional<PulseSink>(device);
    };
    const std::map<std::string, std::string> builtIn{{"device.description", "Built-in Audio Analog Stereo"}};
    struct Case
    {
        std::optional<PulseSink> sink;
        std::string name;
        bool isHeadphone;
    };
    for (const Case &c : std::vector<Case>{
             {sink(builtIn, PulsePort{"analog-output-headphones", "Headphones"}), "Headphones", true},
             {sink(builtIn, PulsePort{"analog-output-speaker", "Speakers"}), "Built-in Audio Analog Stereo", false},
             {sink(builtIn, std::nullopt), "Built-in Audio Analog Stereo", false},
             {sink({{"device.description", "Sony WH-1000XM4"}, {"device.bus", "bluetooth"}}, std::nullopt),
              "Sony WH-1000XM4", true},
             {sink({{"device.description", "Speaker"}, {"device.bus", "usb"}}, std::nullopt), "Speaker", true},
             {sink({{"device.description", "Speaker"}, {"device.bus", "pci"}}, std::nullopt), "Speaker", false},
             {sink({}, std::nullopt), "Unknown", false},
             {sink({{"device.bus", "usb"}}, std::nullopt), "Unknown", true},
             {std::nullopt, "No device", false},
         }) {
        const auto device = HeadphoneDetector::describe(c.sink);
        EXPECT_EQ(device.deviceName, c.name);
        EXPECT_EQ(device.isHeadphone, c.isHeadphone) << c.name;
    }
}

TEST(HeadphoneDetectorTest, FollowsTheDefaultSinkOfTheServer)
{
    const auto application = makeCoreApplication();
    PulseAudioServer::Options layout;
    layout.sinks = {
        {"sony", "Sony WH-1000XM4", {{"device.bus", "bluetooth"}}},
        {"dac", "USB Audio DAC", {{"device.bus", "usb"}}},
        {"lg", "LG UltraFine Display Audio", {{"device.bus", "usb"}}},
        {"builtin", "Built-in Audio Analog Stereo", {{"device.bus", "pci"}}},
    };
    layout.defaultSink = "builtin";
    PulseAudioServer server(layout);
    if (!server.isRunning())
        GTEST_SKIP() << server.error();

    ConsoleCapture console;
    HeadphoneDetector detector(server.connectionOptions());
    EXPECT_EQ(detector.outputDeviceName(), "Built-in Audio Analog Stereo");
    EXPECT_FALSE(detector.isHeadphoneConnected());
    std::vector<QString> published;
    QObject::connect(&detector, &HeadphoneDetector::outputDeviceNameChanged,
                     [&](const QString &name) { published.push_back(name); });

    struct Case
    {
        std::string sink, description;
        bool isHeadphone;
    };
    for (const Case &c : std::vector<Case>{
             {"sony", "Sony WH-1000XM4", true},
             {"dac", "USB Audio DAC", true},
             {"lg", "LG UltraFine Display Audio", false},
             {"builtin", "Built-in Audio Analog Stereo", false},
         }) {
        ASSERT_TRUE(server.setDefaultSink(c.sink));
        const std::string line = "HeadphoneDetector: Output device: " + c.description
                                 + ", isHeadphone: " + (c.isHeadphone ? "true" : "false");
        ASSERT_TRUE(waitUntil([&] { return detector.outputDeviceName() == QString::fromStdString(c.description); },
                              1000))
            << c.sink;
        EXPECT_EQ(detector.isHeadphoneConnected(), c.isHeadphone) << c.sink;
        EXPECT_TRUE(console.contains(line)) << line;
    }
    EXPECT_EQ(published, (std::vector<QString>{"Sony WH-1000XM4", "USB Audio DAC", "LG UltraFine Display Audio",
                                               "Built-in Audio Analog Stereo"}));
    // One line per change of device (and one at creation).
    EXPECT_EQ(console.linesStartingWith("HeadphoneDetector:").size(), 5u);
}

TEST(HeadphoneDetectorTest, NoOutputDeviceIsNoHeadphone)
{
    PulseAudioServer server(PulseAudioServer::Options{});
    if (!server.isRunning())
        GTEST_SKIP() << server.error();
    ConsoleCapture console;
    HeadphoneDetector detector(server.connectionOptions());
    EXPECT_EQ(detector.outputDeviceName(), "No device");
    EXPECT_FALSE(detector.isHeadphoneConnected());
    EXPECT_TRUE(console.contains("HeadphoneDetector: Output device: No device, isHeadphone: false"));

    // Without a sound server at all, the same.
    PulseConnection::Options nowhere;
    nowhere.serverAddress = "unix:/nonexistent/lumora/native";
    HeadphoneDetector unconnected(nowhere);
    EXPECT_EQ(unconnected.outputDeviceName(), "No device");
}

// A sound server that crashes and comes back: "No device" while it is gone,
// then the output again, and its changes followed as before.
TEST(HeadphoneDetectorTest, PublishesTheOutputAgainAfterTheServerRestarts)
{
    const auto application = makeCoreApplication();
    PulseAudioServer::Options layout;
    layout.sinks = {
        {"sony", "Sony WH-1000XM4", {{"device.bus", "bluetooth"}}},
        {"builtin", "Built-in Audio Analog Stereo", {{"device.bus", "pci"}}},
    };
    layout.defaultSink = "sony";
    PulseAudioServer server(layout);
    if (!server.isRunning())
        GTEST_SKIP() << server.error();

    HeadphoneDetector detector(server.connectionOptions());
    EXPECT_TRUE(detector.isHeadphoneConnected());
    std::vector<QString> published;
    QObject::connect(&detector, &HeadphoneDetector::outputDeviceNameChanged,
                     [&](const QString &name) { published.push_back(name); });

    server.kill();
    ASSERT_TRUE(waitUntil([&] { return detector.outputDeviceName() == "No device"; }, 5000));
    EXPECT_FALSE(detector.isHeadphoneConnected());
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(waitUntil([&] { return detector.outputDeviceName() == "Sony WH-1000XM4"; }, 5000));
    EXPECT_TRUE(detector.isHeadphoneConnected());

    ASSERT_TRUE(server.setDefaultSink("builtin"));
    ASSERT_TRUE(waitUntil([&] { return detector.outputDeviceName() == "Built-in Audio Analog Stereo"; }, 2000));
    EXPECT_FALSE(detector.isHeadphoneConnected());
    EXPECT_EQ(published,
              (std::vector<QString>{"No device", "Sony WH-1000XM4", "Built-in Audio Analog Stereo"}));
}

} // namespace
