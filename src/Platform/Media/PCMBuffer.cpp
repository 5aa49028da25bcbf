#include "Platform/Media/PCMBuffer.h"

#include <algorithm>
#include <stdexcept>

PCMBuffer::PCMBuffer(PCMFormat format, std::uint32_t frameCapacity)
    : m_format(format)
    , m_frameCapacity(frameCapacity)
{
    if (!format.isValid())
        throw std::invalid_argument("a PCM buffer needs a positive rate and channel count");
    // Not value-initialised: a buffer of an hour's capacity should cost
    // resident memory only as far as it is filled.
    m_samples = std::make_unique_for_overwrite<float[]>(std::size_t(frameCapacity) * std::size_t(format.channelCount));
}

float *PCMBuffer::channelData(int channel)
{
    if (channel < 0 || channel >= m_format.channelCount)
        return nullptr;
    return m_samples.get() + std::size_t(channel) * m_frameCapacity;
}

const float *PCMBuffer::channelData(int channel) const
{
    return const_cast<PCMBuffer *>(this)->channelData(channel);
}

PCMBuffer::PCMBuffer(const PCMBuffer &other)
    : PCMBuffer(other.m_format, other.m_frameCapacity)
{
    m_frameLength = other.m_frameLength;
    for (int c = 0; c < m_format.channelCount; ++c)
        std::copy_n(other.channelData(c), m_frameLength, channelData(c));
}

PCMBuffer &PCMBuffer::operator=(const PCMBuffer &other)
{
    if (this != &other)
        *this = PCMBuffer(other);
    return *this;
}
