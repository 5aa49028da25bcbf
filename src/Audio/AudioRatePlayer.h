#pragma once

#include "Audio/AudioTrackRole.h"
#include "Audio/AudioTrackSource.h"
#include "Platform/Core/Clock.h"
#include "Platform/Media/AudioOutput.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

class PlaybackTrack;

// The review window's player: up to two tracks (microphone and system audio)
// decoded as they play, each through its own time stretch so that the pitch stays
// at every speed, mixed at their volumes into one output. A muted track keeps
// playing in step at volume 0, so it can come back at once.
//
// The position is not read from the output: it is an anchor (`baseTime` at the
// clock's time `baseWall`) plus the time since then times the rate, and every
// start, pause, seek and rate change moves the anchor. Seek, pause and rate
// changes drop what the output has buffered, so the new position is heard within
// the output's latency; a volume change is heard from the next rendered buffer.
//
// States: idle (no tracks), paused, playing. load() leads to paused at 0, play()
// to playing, pause() to paused where it was, seek() keeps playing or paused,
// stop() to paused at 0 with the output disconnected.
//
// Threads: one thread (the main thread) calls the player. The output renders on
// its own thread; what both touch is guarded by the render lock.
class AudioRatePlayer
{
public:
    static constexpr float minimumRate = 0.25f;
    static constexpr float maximumRate = 8.0f;

    // Plays on the sound server's default output.
    AudioRatePlayer();
    // Plays on `output`, which outlives the player, reading the time from `clock`.
    explicit AudioRatePlayer(AudioOutput &output, Clock &clock = Clock::system());
    ~AudioRatePlayer();
    AudioRatePlayer(const AudioRatePlayer &) = delete;
    AudioRatePlayer &operator=(const AudioRatePlayer &) = delete;

    // Stops, releases the tracks of an earlier load, and opens `tracks` in order.
    // Throws AudioDecodeError (FFmpeg's description) for the first track that
    // cannot be opened as audio; the tracks before it stay loaded.
    void load(const std::vector<AudioTrackSource> &tracks);

    // Plays from `from` (none: the anchor position), clamped into 0 ... duration().
    // When the output cannot be started it prints "AudioRatePlayer: engine start
    // failed: " with the server's error and stays paused.
    void play(std::optional<double> from = std::nullopt);
    void pause();
    // Moves to `seconds`, clamped into 0 ... duration(); keeps playing when it was.
    void seek(double seconds);
    // Pauses at 0 and disconnects from the output.
    void stop();

    // Seconds, within 0 ... duration().
    double currentTime() const;
    // The length of the longest loaded track, in seconds.
    double duration() const { return m_duration; }
    bool isPlaying() const { return m_isPlaying; }

    float rate() const { return m_rate; }
    // Clamped into 0.25 ... 8 and applied at once, also while playing.
    void setRate(float rate);

    std::set<AudioTrackRole> audibleRoles() const { return m_audibleRoles; }
    // Tracks of these roles play at full volume, the others at 0; applied at once.
    void setAudibleRoles(std::set<AudioTrackRole> roles);

private:
    std::size_t render(std::span<float> samples);
    // Stops the tracks and starts those that reach `seconds` from there.
    void scheduleTracks(double seconds);
    void applyVolumes();
    double clampedPosition(double seconds) const;
    double secondsSinceAnchor() const;

    std::unique_ptr<AudioOutput> m_ownedOutput;
    AudioOutput &m_output;
    Clock &m_clock;

    double m_duration = 0;
    bool m_isPlaying = false;
    double m_baseTime = 0;
    Clock::SteadyTime m_baseWall;
    float m_rate = 1.0f;
    std::set<AudioTrackRole> m_audibleRoles{AudioTrackRole::mic, AudioTrackRole::system};

    mutable std::mutex m_renderLock; // guards m_tracks and m_rendering
    std::vector<std::unique_ptr<PlaybackTrack>> m_tracks;
    bool m_rendering = false;
};
