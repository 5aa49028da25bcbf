#include "Platform/TimeStretcher.h"

#include <SoundTouch.h>

TimeStretcher::TimeStretcher(int sampleRate, int channels)
    : m_channels(channels), m_stretch(std::make_unique<soundtouch::SoundTouch>())
{
    m_stretch->setSampleRate(unsigned(sampleRate));
    m_stretch->setChannels(unsigned(channels));
}

TimeStretcher::~TimeStretcher() = default;

void TimeStretcher::setTempo(double tempo)
{
    m_stretch->setTempo(tempo);
}

void TimeStretcher::put(std::span<const float> samples)
{
    m_stretch->putSamples(samples.data(), unsigned(samples.size() / std::size_t(m_channels)));
}

std::size_t TimeStretcher::available() const
{
    return m_stretch->numSamples();
}

std::size_t TimeStretcher::receive(std::span<float> samples)
{
    return m_stretch->receiveSamples(samples.data(), unsigned(samples.size() / std::size_t(m_channels)));
}

void TimeStretcher::finish()
{
    m_stretch->flush();
}

void TimeStretcher::clear()
{
    m_stretch->clear();
}
