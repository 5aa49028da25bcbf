#pragma once

#include "Audio/AudioTrackRole.h"
#include "Platform/Media/AudioDecoder.h"
#include "Platform/Media/TimeStretcher.h"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

// One loaded track of the player: its decoder feeding its own time stretch, mixed
// into the output at its volume. A track plays only once it has been scheduled
// from a position; one thread at a time uses it (the player's render lock).
class PlaybackTrack
{
public:
    PlaybackTrack(std::unique_ptr<AudioDecoder> decoder, AudioTrackRole role, float rate);

    AudioTrackRole role() const { return m_role; }
    double duration() const { return m_decoder->duration(); }

    void setRate(float rate);
    void setVolume(float volume) { m_volume = volume; }

    // Plays from `seconds` on; at or past the track's end nothing is scheduled.
    // Throws AudioDecodeError when the file cannot seek.
    void schedule(double seconds);
    void unschedule() { m_scheduled = false; }
    bool isScheduled() const { return m_scheduled; }

    // Adds the next frames of the stretched track, at the track's volume, to `mix`
    // (interleaved in the decoder's output format). Returns the frames the track
    // still had; fewer than fit once it ends.
    std::size_t mixInto(std::span<float> mix);

private:
    // Feeds the stretch until it holds `frames` or the track has no more.
    void fill(std::size_t frames);

    std::unique_ptr<AudioDecoder> m_decoder;
    TimeStretcher m_stretch;
    AudioTrackRole m_role;
    std::size_t m_channels;
    float m_volume = 1;
    bool m_scheduled = false;
    bool m_inputEnded = false;
    std::vector<float> m_decoded; // scratch for one read of the decoder
    std::vector<float> m_stretched; // scratch for one pull from the stretch
};
