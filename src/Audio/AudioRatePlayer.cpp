#include "Audio/AudioRatePlayer.h"

#include "Audio/PlaybackTrack.h"
#include "Platform/Core/Console.h"
#include "Platform/Media/AudioDecodeError.h"
#include "Platform/Media/AudioDecoder.h"
#include "Platform/Services/PulseAudio/PulsePlaybackStream.h"

#include <algorithm>
#include <chrono>
#include <cmath>

AudioRatePlayer::AudioRatePlayer()
    : m_ownedOutput(std::make_unique<PulsePlaybackStream>(PulsePlaybackStream::Options{.streamName = "Review playback"})),
      m_output(*m_ownedOutput), m_clock(Clock::system()), m_baseWall(m_clock.steadyNow())
{
}

AudioRatePlayer::AudioRatePlayer(AudioOutput &output, Clock &clock)
    : m_output(output), m_clock(clock), m_baseWall(clock.steadyNow())
{
}

AudioRatePlayer::~AudioRatePlayer()
{
    // Nothing renders into the tracks once the output is gone.
    m_output.stop();
}

void AudioRatePlayer::load(const std::vector<AudioTrackSource> &tracks)
{
    stop();
    {
        std::lock_guard guard(m_renderLock);
        m_tracks.clear();
    }
    m_duration = 0;

    const AudioFormat format = m_output.format();
    for (const AudioTrackSource &source : tracks) {
        std::unique_ptr<AudioDecoder> decoder;
        if (const auto *path = std::get_if<std::filesystem::path>(&source.content))
            decoder = std::make_unique<AudioDecoder>(*path, format);
        else if (const auto *bytes = std::get_if<Bytes>(&source.content))
            decoder = std::make_unique<AudioDecoder>(*bytes, format);
        else
            decoder = std::make_unique<AudioDecoder>(std::get<std::shared_ptr<RandomAccessSource>>(source.content),
                                                     format);
        auto track = std::make_unique<PlaybackTrack>(std::move(decoder), source.role, m_rate);
        track->setVolume(m_audibleRoles.contains(source.role) ? 1.0f : 0.0f);
        m_duration = std::max(m_duration, track->duration());
        std::lock_guard guard(m_renderLock);
        m_tracks.push_back(std::move(track));
    }
}

void AudioRatePlayer::play(std::optional<double> from)
{
    const double start = clampedPosition(from.value_or(m_baseTime));
    m_baseTime = start;
    m_baseWall = m_clock.steadyNow();

    m_output.pause();
    scheduleTracks(start);
    if (!m_output.isRunning()) {
        try {
            m_output.start([this](std::span<float> samples) { return render(samples); });
        } catch (const AudioOutputError &error) {
            Console::print(std::string("AudioRatePlayer: engine start failed: ") + error.what());
            std::lock_guard guard(m_renderLock);
            m_rendering = false;
            return;
        }
    }
    m_output.resume();
    // The anchor's clock time is taken once the output plays: connecting to the
    // sound server can take a while, and the position must not run ahead of it.
    m_baseWall = m_clock.steadyNow();
    m_isPlaying = true;
}

void AudioRatePlayer::pause()
{
    m_baseTime = currentTime();
    m_output.pause();
    {
        std::lock_guard guard(m_renderLock);
        m_rendering = false;
    }
    m_isPlaying = false;
}

void AudioRatePlayer::seek(double seconds)
{
    const bool wasPlaying = m_isPlaying;
    m_output.pause();
    {
        std::lock_guard guard(m_renderLock);
        m_rendering = false;
    }
    m_isPlaying = false;
    m_baseTime = clampedPosition(seconds);
    m_baseWall = m_clock.steadyNow();
    if (wasPlaying)
        play(m_baseTime);
}

void AudioRatePlayer::stop()
{
    m_output.stop();
    {
        std::lock_guard guard(m_renderLock);
        m_rendering = false;
    }
    m_isPlaying = false;
    m_baseTime = 0;
}

double AudioRatePlayer::currentTime() const
{
    double position = m_baseTime;
    if (m_isPlaying)
        position += secondsSinceAnchor() * double(m_rate);
    return clampedPosition(position);
}

void AudioRatePlayer::setRate(float rate)
{
    if (std::isnan(rate))
        return;
    rate = std::clamp(rate, minimumRate, maximumRate);
    if (m_isPlaying) {
        // The position reached at the old rate becomes the new anchor, and what
        // the output holds at the old rate gives way to the new one.
        m_baseTime = clampedPosition(m_baseTime + secondsSinceAnchor() * double(m_rate));
        m_baseWall = m_clock.steadyNow();
        m_output.pause();
    }
    m_rate = rate;
    {
        std::lock_guard guard(m_renderLock);
        for (const auto &track : m_tracks)
            track->setRate(rate);
    }
    if (m_isPlaying) {
        scheduleTracks(m_baseTime);
        m_output.resume();
    }
}

void AudioRatePlayer::setAudibleRoles(std::set<AudioTrackRole> roles)
{
    m_audibleRoles = std::move(roles);
    applyVolumes();
}

void AudioRatePlayer::applyVolumes()
{
    std::lock_guard guard(m_renderLock);
    for (const auto &track : m_tracks)
        track->setVolume(m_audibleRoles.contains(track->role()) ? 1.0f : 0.0f);
}

void AudioRatePlayer::scheduleTracks(double seconds)
{
    std::lock_guard guard(m_renderLock);
    m_rendering = true;
    for (const auto &track : m_tracks) {
        try {
            track->schedule(seconds);
        } catch (const AudioDecodeError &error) {
            Console::print(std::string("AudioRatePlayer: ") + error.what());
            track->unschedule();
        }
    }
}

std::size_t AudioRatePlayer::render(std::span<float> samples)
{
    std::fill(samples.begin(), samples.end(), 0.0f);
    std::lock_guard guard(m_renderLock);
    if (!m_rendering)
        return 0;
    std::size_t sounding = 0;
    for (const auto &track : m_tracks) {
        try {
            sounding = std::max(sounding, track->mixInto(samples));
        } catch (const AudioDecodeError &error) {
            // A track that turns out damaged ends there; the other plays on.
            Console::print(std::string("AudioRatePlayer: ") + error.what());
            track->unschedule();
        }
    }
    return sounding;
}

double AudioRatePlayer::clampedPosition(double seconds) const
{
    if (std::isnan(seconds))
        return 0;
    return std::clamp(seconds, 0.0, m_duration);
}

double AudioRatePlayer::secondsSinceAnchor() const
{
    return std::chrono::duration<double>(m_clock.steadyNow() - m_baseWall).count();
}
