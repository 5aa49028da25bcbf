#pragma once

#include <cstdint>
#include <memory>

// The one sample layout the audio layers hand around: 32-bit float,
// non-interleaved (one block of samples per channel), at a rate and a
// channel count.
struct PCMFormat
{
    double sampleRate = 0;
    int channelCount = 0;

    bool isValid() const { return sampleRate > 0 && channelCount > 0; }
    bool operator==(const PCMFormat &) const = default;
};

// A block of audio in a PCMFormat: room for `frameCapacity` frames per
// channel, of which the first `frameLength` hold audio. Memory is taken
// once, when the buffer is made, and left untouched until written.
class PCMBuffer
{
public:
    PCMBuffer(PCMFormat format, std::uint32_t frameCapacity);
    PCMBuffer(const PCMBuffer &other);
    PCMBuffer &operator=(const PCMBuffer &other);
    PCMBuffer(PCMBuffer &&) = default;
    PCMBuffer &operator=(PCMBuffer &&) = default;

    const PCMFormat &format() const { return m_format; }
    std::uint32_t frameCapacity() const { return m_frameCapacity; }
    std::uint32_t frameLength() const { return m_frameLength; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t length) { m_frameLength = length < m_frameCapacity ? length : m_frameCapacity; }

    // The samples of one channel; nothing for a channel the format lacks.
    float *channelData(int channel);
    const float *channelData(int channel) const;

private:
    PCMFormat m_format;
    std::uint32_t m_frameCapacity = 0;
    std::uint32_t m_frameLength = 0;
    std::unique_ptr<float[]> m_samples;
};
