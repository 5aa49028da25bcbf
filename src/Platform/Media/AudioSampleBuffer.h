#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A run of audio frames as a sound source hands it over: the description of
// its samples and the bytes, in one piece.
struct AudioSampleBuffer
{
    enum class SampleFormat { float32, signedInteger };
    enum class Layout { interleaved, nonInterleaved };

    struct Description
    {
        double sampleRate = 0;
        SampleFormat format = SampleFormat::float32;
        Layout layout = Layout::interleaved;
        // For non-interleaved data, the bytes of one channel's sample.
        std::uint32_t bytesPerFrame = 0;
        std::uint32_t channelsPerFrame = 0;
    };

    Description description;
    std::size_t frameCount = 0;
    std::vector<std::uint8_t> data;
};
