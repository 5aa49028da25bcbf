#pragma once

#include <string>
#include <vector>

// The models recommended for, running well on, and not supported by a device.
// `disabled` is computed by the configuration and never encoded.
struct ModelSupport
{
    std::string defaultModel;
    std::vector<std::string> supported;
    std::vector<std::string> disabled;

    bool operator==(const ModelSupport &) const = default;
};
