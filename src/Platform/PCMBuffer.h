#pragma once

#include <cstddef>
#include <vector>

// Audio as the track writers take it: 32-bit float samples, one plane per
// channel, every plane `frameLength` long.
struct PCMBuffer
{
    double sampleRate = 0;
    std::vector<std::vector<float>> channels;

    PCMBuffer() = default;
    PCMBuffer(double rate, std::size_t channelCount, std::size_t frames)
        : sampleRate(rate), channels(channelCount, std::vector<float>(frames, 0.0f))
    {
    }
    std::size_t channelCount() const { return channels.size(); }
    std::size_t frameLength() const { return channels.empty() ? 0 : channels.front().size(); }
};
