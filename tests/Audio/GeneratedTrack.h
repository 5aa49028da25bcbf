#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

// Audio files generated through FFmpeg's libraries for the analysis tests.
namespace GeneratedTrack {

// The sample of `channel` at `frame`.
using Signal = std::function<float(int channel, std::int64_t frame)>;

enum class Container {
    wav, // 32-bit float PCM: exactly `frames` frames come back
    m4a, // AAC in fragmented MPEG-4, as the meeting recorder writes its tracks
};

struct Format
{
    int sampleRate = 48000;
    int channels = 1;
    Container container = Container::wav;
};

// Writes `frames` frames of `signal`; throws std::runtime_error on failure.
void write(const std::filesystem::path &path, const Format &format, std::int64_t frames, const Signal &signal);

// A sine tone of `amplitude` at `frequency` while `from` <= t < `to` (seconds), else silence.
float toneBurst(std::int64_t frame, int sampleRate, double from, double to, double amplitude, double frequency = 440);

} // namespace GeneratedTrack
