#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

// Sums the samples of several interleaved float streams of one format on the
// pace of another: each pace of N frames yields N frames. A stream's samples
// join the mix once `delayFrames` of them have arrived, so samples that come a
// little after the pace still line up; a stream that falls behind leaves
// silence, one that runs more than twice the delay ahead is trimmed.
// Not thread-safe: its owner serialises the calls.
class SystemAudioMixer
{
public:
    SystemAudioMixer(std::size_t channels, std::size_t delayFrames);

    void addInput(std::uint32_t id);
    void removeInput(std::uint32_t id);
    void append(std::uint32_t id, const float *samples, std::size_t frames);
    // Writes the next `mix.size() / channels` frames of the mix, interleaved,
    // over `mix` (the buffer that carries them on, without a copy).
    void pace(std::span<float> mix);

private:
    struct Input
    {
        std::deque<float> samples;
        bool primed = false;
    };
    std::size_t m_channels;
    std::size_t m_delayFrames;
    std::map<std::uint32_t, Input> m_inputs;
};
