#pragma once

#include <cstdint>
#include <string>

// What the sound server says about itself.
struct PulseServerInfo
{
    std::string serverName;
    std::string serverVersion;
    // Empty when the server has no default sink (or source).
    std::string defaultSinkName;
    std::string defaultSourceName;
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
};
