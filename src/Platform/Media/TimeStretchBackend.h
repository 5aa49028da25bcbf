#pragma once

// TimeStretcher's interface to the module that holds SoundTouch. Only the
// playback of a meeting at another speed stretches audio; the module loads
// with the first track played.

#include <cstddef>
#include <memory>
#include <span>

// What TimeStretcher documents, member by member.
class TimeStretchEngine
{
public:
    virtual ~TimeStretchEngine() = default;
    virtual void setTempo(double tempo) = 0;
    virtual void put(std::span<const float> samples) = 0;
    virtual std::size_t available() const = 0;
    virtual std::size_t receive(std::span<float> samples) = 0;
    virtual void finish() = 0;
    virtual void clear() = 0;
};

class TimeStretchBackend
{
public:
    virtual std::unique_ptr<TimeStretchEngine> makeStretch(int sampleRate, int channels) const = 0;

protected:
    ~TimeStretchBackend() = default;
};

// The module's one export: a function that returns its backend, which lives
// as long as the process.
inline constexpr const char *timeStretchBackendEntryName = "lumoraTimeStretchBackend";
