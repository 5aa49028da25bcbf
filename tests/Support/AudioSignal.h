#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

// Audio fixtures and measurements shared by the decoding and playback tests.
namespace AudioSignal {

// Writes an audio file with the ffmpeg command from a lavfi source ("sine=...",
// "aevalsrc=...") and output options ("-ac 1 -ar 48000 -c:a aac"); whether it worked.
bool makeFile(const std::filesystem::path &path, const std::string &source, const std::string &options);

// A long file of whole minutes: one minute of the lavfi `source` encoded with
// `options`, then repeated by copying its packets, so that an hour costs what
// a minute does to make.
bool makeRepeatedFile(const std::filesystem::path &path, const std::string &source, const std::string &options,
                      int minutes);

// The same for a fixture kept between runs (under the build tree): made only when
// it is not there yet, under another name first, so that an interrupted run
// leaves no partial file behind under the fixture's name.
bool makeFileOnce(const std::filesystem::path &path, const std::string &source, const std::string &options);

// Thirty seconds at 16 kHz of a voice-like signal: a few harmonics of a pitch
// that glides, and a little noise; the same samples on every call.
std::vector<float> voiceLikeWindow();

// The average of the channels of interleaved samples.
std::vector<float> mono(std::span<const float> interleaved, int channels);

// Samples `from` ... `from + seconds` of a mono signal (cut at its end).
std::span<const float> slice(std::span<const float> signal, int sampleRate, double from, double seconds);

// The amplitude of the `frequency` component, measured through a Blackman-Harris
// window, whose leakage from tones more than 4 bins away stays below -90 dB.
double level(std::span<const float> signal, int sampleRate, double frequency);

// The frequency between `low` and `high` with the largest level, to a fraction of a hertz.
double peakFrequency(std::span<const float> signal, int sampleRate, double low, double high);

// 20 log10(a / b).
double decibels(double a, double b);

// The first sample whose magnitude reaches `threshold`; the size when none does.
std::size_t onset(std::span<const float> signal, float threshold);

} // namespace AudioSignal
