#pragma once

#include <optional>
#include <string>

// An application as the capture tick sees it in front: its identifier and the name
// it shows, each absent when the window system does not tell.
struct RunningApplication
{
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
};
