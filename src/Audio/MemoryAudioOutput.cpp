#include "Audio/MemoryAudioOutput.h"

MemoryAudioOutput::Buffer MemoryAudioOutput::pull(std::size_t frames)
{
    Buffer buffer;
    buffer.samples.assign(frames * std::size_t(m_format.channels), 0.0f);
    if (m_running && !m_paused)
        buffer.soundingFrames = m_render(buffer.samples);
    return buffer;
}

void MemoryAudioOutput::start(Render render)
{
    m_render = std::move(render);
    m_running = true;
    m_paused = true;
}

void MemoryAudioOutput::stop()
{
    m_running = false;
    m_paused = true;
    m_render = nullptr;
}
