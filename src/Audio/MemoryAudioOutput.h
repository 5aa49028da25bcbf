#pragma once

#include "Platform/Media/AudioOutput.h"

#include <cstddef>
#include <vector>

// An output that plays into memory, as fast as it is pulled: the player's own
// decode, stretch and mix code without a sound server, for tests and benchmarks.
// One thread uses it, the one that also controls the player.
class MemoryAudioOutput : public AudioOutput
{
public:
    explicit MemoryAudioOutput(AudioFormat format = {}) : m_format(format) {}

    struct Buffer
    {
        std::vector<float> samples; // interleaved, `frames` of them
        std::size_t soundingFrames = 0; // leading frames that carry a track's sound
    };
    // Renders the next `frames` frames, as the sound server would ask for them:
    // silence while stopped or paused.
    Buffer pull(std::size_t frames);

    AudioFormat format() const override { return m_format; }
    void start(Render render) override;
    void stop() override;
    bool isRunning() const override { return m_running; }
    void pause() override { m_paused = true; }
    void resume() override { m_paused = false; }

private:
    AudioFormat m_format;
    Render m_render;
    bool m_running = false;
    bool m_paused = true;
};
