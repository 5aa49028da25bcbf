#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

// 16 kHz mono samples as a transcription reads them: one window at a time,
// from the start towards the end. A source may decode its samples only when
// a window asks for them, so a long recording need not be held whole.
class AudioSamples
{
public:
    virtual ~AudioSamples() = default;

    // The number of samples, known before any is read.
    virtual std::int64_t count() const = 0;
    // At most `length` samples from `start` on (fewer at the end, none past it).
    virtual std::vector<float> read(std::int64_t start, std::int64_t length) = 0;

    // Samples that are all in memory already.
    class Array;
};

class AudioSamples::Array final : public AudioSamples
{
public:
    explicit Array(const std::vector<float> &samples) : m_samples(samples) {}

    std::int64_t count() const override { return std::int64_t(m_samples.size()); }
    std::vector<float> read(std::int64_t start, std::int64_t length) override
    {
        const std::int64_t from = std::clamp<std::int64_t>(start, 0, count());
        const std::int64_t to = std::clamp<std::int64_t>(from + std::max<std::int64_t>(length, 0), from, count());
        return std::vector<float>(m_samples.begin() + from, m_samples.begin() + to);
    }

private:
    const std::vector<float> &m_samples;
};
