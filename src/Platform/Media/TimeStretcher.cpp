#include "Platform/Media/TimeStretcher.h"

#include "Platform/Core/BackendModule.h"
#include "Platform/Media/TimeStretchBackend.h"

#include <stdexcept>

namespace {

// The stretch module, opened by the first stretcher.
const TimeStretchBackend &backend()
{
    return requireModuleBackend<std::runtime_error, TimeStretchBackend>(
        LUMORA_TIME_STRETCH_MODULE, timeStretchBackendEntryName, "the time stretch library");
}

} // namespace

TimeStretcher::TimeStretcher(int sampleRate, int channels)
    : m_stretch(backend().makeStretch(sampleRate, channels))
{
}

TimeStretcher::~TimeStretcher() = default;

void TimeStretcher::setTempo(double tempo)
{
    m_stretch->setTempo(tempo);
}

void TimeStretcher::put(std::span<const float> samples)
{
    m_stretch->put(samples);
}

std::size_t TimeStretcher::available() const
{
    return m_stretch->available();
}

std::size_t TimeStretcher::receive(std::span<float> samples)
{
    return m_stretch->receive(samples);
}

void TimeStretcher::finish()
{
    m_stretch->finish();
}

void TimeStretcher::clear()
{
    m_stretch->clear();
}
