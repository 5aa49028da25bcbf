#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One top-level window that the window manager lists as a client.
struct ClientWindow
{
    std::uint32_t window = 0;
    // The identifier of the window's application (see AppIdentifiers); none
    // when the window names no application.
    std::optional<std::string> bundleIdentifier;
    // Nothing when the window has no title or an empty one.
    std::optional<std::string> title;
};
