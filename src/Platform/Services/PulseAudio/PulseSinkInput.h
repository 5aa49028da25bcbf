#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// A playback stream of some client, as the server routes it to a sink.
struct PulseSinkInput
{
    std::uint32_t index = 0;
    std::uint32_t sinkIndex = 0;
    std::string name;
    std::map<std::string, std::string> properties;
    // The playing process ("application.process.id"); nothing when the client does not say.
    std::optional<std::int64_t> processId;
    bool isCorked = false;
};
