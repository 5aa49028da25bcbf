#include "Capture/SystemAudioMixer.h"

#include <algorithm>
#include <functional>

SystemAudioMixer::SystemAudioMixer(std::size_t channels, std::size_t delayFrames)
    : m_channels(channels), m_delayFrames(delayFrames)
{
}

void SystemAudioMixer::addInput(std::uint32_t id)
{
    m_inputs.try_emplace(id);
}

void SystemAudioMixer::removeInput(std::uint32_t id)
{
    m_inputs.erase(id);
}

void SystemAudioMixer::append(std::uint32_t id, const float *samples, std::size_t frames)
{
    auto found = m_inputs.find(id);
    if (found == m_inputs.end())
        return;
    Input &input = found->second;
    input.samples.insert(input.samples.end(), samples, samples + frames * m_channels);
    const std::size_t limit = 2 * (m_delayFrames + 1) * m_channels;
    if (input.samples.size() > limit + m_delayFrames * m_channels)
        input.samples.erase(input.samples.begin(),
                            input.samples.begin() + static_cast<std::ptrdiff_t>(input.samples.size() - limit));
    if (input.samples.size() >= m_delayFrames * m_channels)
        input.primed = true;
}

void SystemAudioMixer::pace(std::span<float> mix)
{
    std::fill(mix.begin(), mix.end(), 0.0f);
    for (auto &[id, input] : m_inputs) {
        if (!input.primed)
            continue;
        const std::size_t available = std::min(input.samples.size(), mix.size());
        const auto end = input.samples.begin() + static_cast<std::ptrdiff_t>(available);
        std::transform(input.samples.begin(), end, mix.begin(), mix.begin(), std::plus<float>());
        input.samples.erase(input.samples.begin(), end);
    }
}
