#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// One port of a sink or source (a jack, a speaker, a headset profile).
struct PulsePort
{
    std::string name;
    std::string description;
};

// A sink (an output) or a source (an input) of the sound server.
struct PulseDevice
{
    std::uint32_t index = 0;
    std::string name;
    // The server's own description (it follows "device.description" when set).
    std::string description;
    // The device's property list; only the properties that hold text.
    std::map<std::string, std::string> properties;
    std::vector<PulsePort> ports;
    // The active port; nothing when the device has no ports.
    std::optional<PulsePort> activePort;
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    // For a sink: the name of its monitor source.
    std::string monitorSourceName;
    // For a source that monitors a sink: that sink's index.
    std::optional<std::uint32_t> monitorOfSink;

    // The text of a property; nothing when absent.
    std::optional<std::string> property(const std::string &key) const
    {
        if (auto found = properties.find(key); found != properties.end())
            return found->second;
        return std::nullopt;
    }
};

using PulseSink = PulseDevice;
using PulseSource = PulseDevice;
