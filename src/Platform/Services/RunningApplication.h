#pragma once

#include <cstdint>
#include <optional>
#include <string>

// An application with a window on the desktop, as the capture road sees it.
struct RunningApplication
{
    // The identifier the rest of the program compares applications by
    // (see AppIdentifiers); none when the window names no application.
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
    // The process owning the window; 0 when the window does not say.
    std::int64_t processIdentifier = 0;
    // The application's active top-level window (an X11 window id); 0 for none.
    std::uint32_t window = 0;
    // Why the application may be another than `bundleIdentifier` says: a
    // place of desktop entries that could not be looked at ("<path> <why>").
    std::optional<std::string> unidentifiedBecause;
};
