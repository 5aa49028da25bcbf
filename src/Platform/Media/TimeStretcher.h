#pragma once

#include <cstddef>
#include <memory>
#include <span>

class TimeStretchEngine;

// Changes the tempo of interleaved float audio without changing its pitch
// (SoundTouch's time-domain stretch). Audio goes in with put() and comes out,
// tempo-changed, with receive(); finish() pushes out what is held back at the end.
class TimeStretcher
{
public:
    // Throws std::runtime_error when the stretch library cannot be loaded.
    TimeStretcher(int sampleRate, int channels);
    ~TimeStretcher();
    TimeStretcher(const TimeStretcher &) = delete;
    TimeStretcher &operator=(const TimeStretcher &) = delete;

    // 2 plays twice as fast: the output is half as long as the input.
    void setTempo(double tempo);

    void put(std::span<const float> samples);
    // Frames ready to be received.
    std::size_t available() const;
    // Moves up to `samples.size()` worth of whole frames out; returns the frames moved.
    std::size_t receive(std::span<float> samples);
    // No more input follows: what the stretch still holds becomes available, so
    // that the whole output is the input's length divided by the tempo.
    void finish();
    // Forgets all input and output, as before a jump in the source.
    void clear();

private:
    std::unique_ptr<TimeStretchEngine> m_stretch;
};
