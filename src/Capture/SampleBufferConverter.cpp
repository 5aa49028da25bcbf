#include "Capture/SampleBufferConverter.h"

#include "Platform/Core/Console.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {
template <typename T> T readAt(const std::uint8_t *bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}
} // namespace

std::optional<PCMBuffer> SampleBufferConverter::convertToPCMBuffer(const AudioSampleBuffer &buffer)
{
    const auto &description = buffer.description;
    if (description.sampleRate <= 0)
        return std::nullopt;
    const std::size_t frames = buffer.frameCount;
    const std::size_t bytesPerFrame = description.bytesPerFrame;
    const std::size_t channels = description.channelsPerFrame;
    if (buffer.data.empty())
        return std::nullopt;

    // What the layout reads: every plane in full for non-interleaved float,
    // a whole frame of floats per frame for interleaved float.
    std::size_t needed = frames * bytesPerFrame;
    bool fits = bytesPerFrame != 0 && channels != 0;
    if (fits && description.format == AudioSampleBuffer::SampleFormat::float32) {
        if (description.layout == AudioSampleBuffer::Layout::nonInterleaved)
            needed = frames * 4 * channels;
        else
            fits = bytesPerFrame >= 4 * channels;
    }
    if (!fits || buffer.data.size() < needed) {
        Console::print("MeetingAudioCaptureManager: Buffer size mismatch - totalLength: " +
                       std::to_string(buffer.data.size()) + ", expected: " + std::to_string(needed));
        return std::nullopt;
    }

    PCMBuffer output(PCMFormat{description.sampleRate, static_cast<int>(channels)}, static_cast<std::uint32_t>(frames));
    output.setFrameLength(static_cast<std::uint32_t>(frames));
    const std::uint8_t *bytes = buffer.data.data();
    if (description.format == AudioSampleBuffer::SampleFormat::float32) {
        for (std::size_t c = 0; c < channels; ++c) {
            float *plane = output.channelData(static_cast<int>(c));
            if (description.layout == AudioSampleBuffer::Layout::nonInterleaved) {
                std::memcpy(plane, bytes + c * frames * 4, frames * 4);
                continue;
            }
            for (std::size_t i = 0; i < frames; ++i)
                plane[i] = readAt<float>(bytes, i * bytesPerFrame + 4 * c);
        }
        return output;
    }

    // Integer samples, interleaved. Widths other than 2 and 4 bytes stay silent.
    const std::size_t width = bytesPerFrame / channels;
    if (width != 2 && width != 4) {
        // The buffer's memory starts out unwritten.
        for (std::size_t c = 0; c < channels; ++c)
            std::fill_n(output.channelData(static_cast<int>(c)), frames, 0.0f);
        return output;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        float *plane = output.channelData(static_cast<int>(c));
        for (std::size_t i = 0; i < frames; ++i) {
            const std::size_t offset = i * bytesPerFrame + c * width;
            plane[i] = width == 4 ? static_cast<float>(readAt<std::int32_t>(bytes, offset) * (1.0 / 2147483648.0))
                                  : static_cast<float>(readAt<std::int16_t>(bytes, offset) / 32767.0);
        }
    }
    return output;
}
