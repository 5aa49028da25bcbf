#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Which channels of a recording make its one mono channel.
struct AudioInputConfig
{
    struct ChannelMode
    {
        enum class Kind { specificChannel, sumChannels };
        Kind kind = Kind::sumChannels;
        // specificChannel: the channel (from 0); an index the buffer lacks takes channel 0.
        int channel = 0;
        // sumChannels: the channels to add (repeats add again); absent or empty: all.
        std::optional<std::vector<int>> channels;

        static ChannelMode specificChannel(int index) { return {Kind::specificChannel, index, std::nullopt}; }
        static ChannelMode sumChannels(std::optional<std::vector<int>> indices = std::nullopt)
        {
            return {Kind::sumChannels, 0, std::move(indices)};
        }

        // The keyed form: {"specificChannel":{"_0":1}}, {"sumChannels":{"_0":[0,1]}},
        // {"sumChannels":{}}. Reading throws CodingError.
        std::string toJSON() const;
        static ChannelMode fromJSON(const std::string &text);

        bool operator==(const ChannelMode &other) const;
        std::size_t hash() const;
    };

    ChannelMode channelMode = ChannelMode::sumChannels();
};
