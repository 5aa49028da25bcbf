#include "Audio/PlaybackTrack.h"

#include <algorithm>

namespace {
// Frames read from the decoder at a time: about 21 ms at 48 kHz.
constexpr std::size_t decodeChunk = 1024;
} // namespace

PlaybackTrack::PlaybackTrack(std::unique_ptr<AudioDecoder> decoder, AudioTrackRole role, float rate)
    : m_decoder(std::move(decoder)),
      m_stretch(m_decoder->outputFormat().sampleRate, m_decoder->outputFormat().channels),
      m_role(role),
      m_channels(std::size_t(m_decoder->outputFormat().channels)),
      m_decoded(decodeChunk * m_channels)
{
    m_stretch.setTempo(rate);
}

void PlaybackTrack::setRate(float rate)
{
    m_stretch.setTempo(rate);
}

void PlaybackTrack::schedule(double seconds)
{
    m_scheduled = false;
    m_stretch.clear();
    m_inputEnded = false;
    if (seconds >= duration())
        return;
    m_decoder->seek(seconds);
    m_scheduled = true;
}

void PlaybackTrack::fill(std::size_t frames)
{
    while (!m_inputEnded && m_stretch.available() < frames) {
        const std::size_t read = m_decoder->read(m_decoded);
        if (read > 0)
            m_stretch.put(std::span<const float>(m_decoded.data(), read * m_channels));
        if (read < decodeChunk) {
            m_stretch.finish();
            m_inputEnded = true;
        }
    }
}

std::size_t PlaybackTrack::mixInto(std::span<float> mix)
{
    if (!m_scheduled)
        return 0;
    const std::size_t frames = mix.size() / m_channels;
    fill(frames);
    m_stretched.resize(frames * m_channels);
    const std::size_t got = m_stretch.receive(m_stretched);
    const std::size_t samples = got * m_channels;
    // Silent tracks are pulled all the same, so that both stay in step.
    if (m_volume != 0)
        for (std::size_t i = 0; i < samples; ++i)
            mix[i] += m_stretched[i] * m_volume;
    if (got < frames && m_inputEnded)
        m_scheduled = false;
    return got;
}
