#pragma once

#include "Platform/Core/FailureCause.h"

#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>

// The format every output plays: interleaved 32-bit float samples.
struct AudioFormat
{
    int sampleRate = 48000;
    int channels = 2;
};

// An output could not be started; what() is the sound server's own text. Its
// cause is the system's: a sound server that failed or went away now may
// play at the next start.
class AudioOutputError : public CausedError
{
public:
    explicit AudioOutputError(const std::string &what) : CausedError(what, FailureCause::system) {}
};

// Where rendered audio goes: the sound server's playback stream, or a memory sink
// in tests and benchmarks.
//
// Threads: one thread controls the output. The render function runs on the
// output's own thread (or on the caller of a memory sink's pull); the output never
// calls it while a control call is waiting on it, so the controller may take the
// renderer's lock between control calls but must not hold it across them.
class AudioOutput
{
public:
    // Fills all of `samples` (whole frames in the output's format) and returns
    // how many leading frames carry sound from a source; the rest is silence.
    using Render = std::function<std::size_t(std::span<float> samples)>;

    virtual ~AudioOutput() = default;

    virtual AudioFormat format() const = 0;

    // Connects and starts pulling from `render`, held back until resume().
    // Throws AudioOutputError.
    virtual void start(Render render) = 0;
    // Disconnects; nothing renders afterwards.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

    // Holds playback and drops what is buffered but not yet heard.
    virtual void pause() = 0;
    // Drops what is buffered, so that the next rendered samples are heard next,
    // and plays on.
    virtual void resume() = 0;
};
