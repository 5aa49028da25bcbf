#pragma once

#include <cstdint>
#include <string>

// An input device: the sound server's source index and its description.
struct AudioDevice
{
    std::uint32_t id = 0;
    std::string name;

    bool operator==(const AudioDevice &) const = default;
};
