#include "Support/CodedDiarizerAudio.h"

#include "Support/DiarizerTestModels.h"

#include <stdexcept>

CodedDiarizerAudio &CodedDiarizerAudio::speak(int chunk, int slot, int voice, int startFrame, int endFrame)
{
    if (slot < 0 || slot > 2 || voice < 1 || voice > DiarizerTestModels::maxVoice || startFrame < 0
        || endFrame > DiarizerTestModels::frameCount)
        throw std::invalid_argument("CodedDiarizerAudio: slot, voice or frame out of range");
    for (int frame = startFrame; frame < endFrame; ++frame)
        m_frames[{chunk, frame}].voices[slot] = voice;
    return *this;
}

std::vector<float> CodedDiarizerAudio::samples() const
{
    // Powerset class of the active slots: none 0, one slot 1 + slot, pairs 4 to 6.
    static const int pairClass[3][3] = {{0, 4, 5}, {4, 0, 6}, {5, 6, 0}};
    std::vector<float> samples(static_cast<std::size_t>(m_sampleCount), 0.0f);
    for (const auto &[position, frame] : m_frames) {
        std::vector<int> active;
        for (int slot = 0; slot < 3; ++slot) {
            if (frame.voices[slot] != 0)
                active.push_back(slot);
        }
        if (active.empty())
            continue;
        if (active.size() > 2)
            throw std::invalid_argument("CodedDiarizerAudio: three speakers in one frame");
        const std::int64_t start = position.first * DiarizerTestModels::chunkSamples
                                   + position.second * DiarizerTestModels::frameHop;
        if (start + 1 >= m_sampleCount)
            throw std::invalid_argument("CodedDiarizerAudio: frame beyond the samples");
        const int code = active.size() == 1 ? 1 + active[0] : pairClass[active[0]][active[1]];
        samples[static_cast<std::size_t>(start)] = static_cast<float>(code) / 8.0f;
        if (active.size() == 1)
            samples[static_cast<std::size_t>(start + 1)] = static_cast<float>(frame.voices[active[0]]) / 64.0f;
    }
    return samples;
}

float CodedDiarizerAudio::frameTime(int chunk, int frame)
{
    const double chunkOffset = static_cast<double>(chunk * DiarizerTestModels::chunkSamples) / 16000;
    return static_cast<float>(chunkOffset + 0.016875 * frame);
}
