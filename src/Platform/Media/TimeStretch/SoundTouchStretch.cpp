#include "Platform/Media/TimeStretchBackend.h"

#include <SoundTouch.h>

namespace {

class SoundTouchStretch final : public TimeStretchEngine
{
public:
    SoundTouchStretch(int sampleRate, int channels) : m_channels(channels)
    {
        m_stretch.setSampleRate(unsigned(sampleRate));
        m_stretch.setChannels(unsigned(channels));
    }

    void setTempo(double tempo) override { m_stretch.setTempo(tempo); }
    void put(std::span<const float> samples) override
    {
        m_stretch.putSamples(samples.data(), unsigned(samples.size() / std::size_t(m_channels)));
    }
    std::size_t available() const override { return m_stretch.numSamples(); }
    std::size_t receive(std::span<float> samples) override
    {
        return m_stretch.receiveSamples(samples.data(), unsigned(samples.size() / std::size_t(m_channels)));
    }
    void finish() override { m_stretch.flush(); }
    void clear() override { m_stretch.clear(); }

private:
    int m_channels;
    soundtouch::SoundTouch m_stretch;
};

class SoundTouchBackend final : public TimeStretchBackend
{
public:
    std::unique_ptr<TimeStretchEngine> makeStretch(int sampleRate, int channels) const override
    {
        return std::make_unique<SoundTouchStretch>(sampleRate, channels);
    }
};

} // namespace

extern "C" __attribute__((visibility("default"))) const TimeStretchBackend *lumoraTimeStretchBackend()
{
    static const SoundTouchBackend backend;
    return &backend;
}
