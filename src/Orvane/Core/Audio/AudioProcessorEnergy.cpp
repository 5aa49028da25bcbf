// Energy measures and the collected samples of live capture.
#include "Orvane/Core/Audio/AudioProcessor.h"

#include "Orvane/Core/Audio/EnergyVAD.h"
#include "Orvane/Utilities/Logging.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

float rootMeanSquare(const float *data, std::size_t count)
{
    if (count == 0)
        return 0;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += double(data[i]) * double(data[i]);
    return static_cast<float>(std::sqrt(sum / double(count)));
}

// The level of `rms` between `floor` decibels (0) and full scale (1).
float relativeLevelAbove(float rms, float floor)
{
    const float level = 20.0f * std::log10(rms);
    const float relative = std::clamp((level - floor) / (0.0f - floor), 0.0f, 1.0f);
    return std::isnan(relative) ? 0.0f : relative;
}

float relativeLevel(float rms, float reference)
{
    return relativeLevelAbove(rms, 20.0f * std::log10(std::max(reference, 1e-8f)));
}

} // namespace

float AudioProcessor::calculateAverageEnergy(const std::vector<float> &signal)
{
    return rootMeanSquare(signal.data(), signal.size());
}

AudioProcessor::Energy AudioProcessor::calculateEnergy(const std::vector<float> &signal)
{
    Energy energy;
    energy.avg = rootMeanSquare(signal.data(), signal.size());
    if (signal.empty())
        return energy;
    energy.min = std::numeric_limits<float>::infinity();
    for (float sample : signal) {
        energy.max = std::max(energy.max, std::abs(sample));
        energy.min = std::min(energy.min, std::abs(sample));
    }
    return energy;
}

float AudioProcessor::calculateRelativeEnergy(const std::vector<float> &signal, std::optional<float> reference)
{
    const float rms = calculateAverageEnergy(signal);
    return reference ? relativeLevel(rms, *reference) : relativeLevelAbove(rms, -60.0f);
}

bool AudioProcessor::isVoiceDetected(const std::vector<float> &relativeEnergies, float nextBufferInSeconds, float silenceThreshold)
{
    const auto wanted = std::max<std::int64_t>(0, static_cast<std::int64_t>(nextBufferInSeconds / 0.1f));
    const auto count = std::min<std::int64_t>(wanted, std::int64_t(relativeEnergies.size()));
    const auto first = relativeEnergies.end() - count;
    const std::int64_t kept = std::min<std::int64_t>(count, std::max<std::int64_t>(count - 10, 10));
    return std::any_of(first, first + kept, [silenceThreshold](float energy) { return energy > silenceThreshold; });
}

std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(std::span<const float> signal, std::int64_t chunkCount,
                                                                 std::int64_t frameLengthSamples, std::int64_t frameOverlapSamples,
                                                                 float energyThreshold)
{
    const auto size = std::int64_t(signal.size());
    std::vector<bool> flags;
    flags.reserve(std::size_t(std::max<std::int64_t>(0, chunkCount)));
    for (std::int64_t i = 0; i < chunkCount; ++i) {
        // Frames that would start past the end are clamped to the end: silent.
        const std::int64_t start = std::min(i * frameLengthSamples, size);
        const std::int64_t end = std::max(start, std::min(start + frameLengthSamples + frameOverlapSamples, size));
        flags.push_back(rootMeanSquare(signal.data() + start, std::size_t(end - start)) > energyThreshold);
    }
    return flags;
}

std::vector<std::pair<std::int64_t, std::int64_t>> AudioProcessor::calculateNonSilentChunks(const std::vector<float> &signal)
{
    return EnergyVAD().calculateActiveChunks(signal);
}

std::vector<float> AudioProcessor::audioSamples() const
{
    std::lock_guard lock(m_lock);
    return m_audioSamples;
}

std::vector<AudioProcessor::EnergyRecord> AudioProcessor::audioEnergy() const
{
    std::lock_guard lock(m_lock);
    return m_audioEnergy;
}

std::vector<float> AudioProcessor::relativeEnergy() const
{
    std::lock_guard lock(m_lock);
    std::vector<float> values;
    values.reserve(m_audioEnergy.size());
    for (const EnergyRecord &record : m_audioEnergy)
        values.push_back(record.rel);
    return values;
}

int AudioProcessor::relativeEnergyWindow() const
{
    std::lock_guard lock(m_lock);
    return m_relativeEnergyWindow;
}

void AudioProcessor::setRelativeEnergyWindow(int window)
{
    std::lock_guard lock(m_lock);
    m_relativeEnergyWindow = window;
}

std::int64_t AudioProcessor::minBufferLength() const
{
    std::lock_guard lock(m_lock);
    return m_minBufferLength;
}

void AudioProcessor::setMinBufferLength(std::int64_t length)
{
    std::lock_guard lock(m_lock);
    m_minBufferLength = length;
}

void AudioProcessor::purgeAudioSamples(std::int64_t keepingLast)
{
    std::lock_guard lock(m_lock);
    if (keepingLast < 0 || std::int64_t(m_audioSamples.size()) <= keepingLast)
        return;
    m_audioSamples.erase(m_audioSamples.begin(), m_audioSamples.end() - keepingLast);
}

void AudioProcessor::setAudioBufferCallback(BufferCallback callback)
{
    std::lock_guard lock(m_lock);
    m_audioBufferCallback = callback ? std::make_shared<BufferCallback>(std::move(callback)) : nullptr;
}

bool AudioProcessor::hasAudioBufferCallback() const
{
    std::lock_guard lock(m_lock);
    return m_audioBufferCallback != nullptr;
}

void AudioProcessor::processBuffer(const std::vector<float> &buffer)
{
    const Energy energy = calculateEnergy(buffer);
    std::shared_ptr<BufferCallback> callback;
    std::optional<std::string> status;
    {
        std::lock_guard lock(m_lock);
        m_audioSamples.insert(m_audioSamples.end(), buffer.begin(), buffer.end());
        // The quietest of the last 20 buffers is the floor of the relative level.
        float reference = std::numeric_limits<float>::infinity();
        const std::size_t recent = std::min<std::size_t>(m_audioEnergy.size(), 20);
        for (auto it = m_audioEnergy.end() - std::ptrdiff_t(recent); it != m_audioEnergy.end(); ++it)
            reference = std::min(reference, it->avg);
        const EnergyRecord record{relativeLevel(energy.avg, reference), energy.avg, energy.max, energy.min};
        m_audioEnergy.push_back(record);
        callback = m_audioBufferCallback;
        const std::int64_t cadence = m_minBufferLength * m_relativeEnergyWindow;
        if (cadence > 0 && std::int64_t(m_audioSamples.size()) % cadence == 0)
            status = "Current audio size: " + std::to_string(m_audioSamples.size()) + " samples, most recent buffer: " +
                     std::to_string(buffer.size()) + " samples, most recent energy: (" + NumberText::describe(record.rel) + ", " +
                     NumberText::describe(record.avg) + ", " + NumberText::describe(record.max) + ", " +
                     NumberText::describe(record.min) + ")";
    }
    // Outside the lock, so the callback may read the processor.
    if (callback)
        (*callback)(buffer);
    if (status)
        Logging::debug(*status);
}
