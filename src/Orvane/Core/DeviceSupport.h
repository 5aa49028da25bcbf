#pragma once

#include "Orvane/Core/ModelSupport.h"

#include <optional>
#include <string>
#include <vector>

// The models for the devices whose hardware identifiers begin with one of `identifiers`.
struct DeviceSupport
{
    std::optional<std::string> chips;
    std::vector<std::string> identifiers;
    ModelSupport models;

    bool operator==(const DeviceSupport &) const = default;
};
