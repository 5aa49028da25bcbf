#include "Support/AudioSignal.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <numbers>

namespace AudioSignal {

bool makeFile(const std::filesystem::path &path, const std::string &source, const std::string &options)
{
    std::filesystem::create_directories(path.parent_path());
    const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i '" + source + "' " + options + " '" +
                                path.string() + "'";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(path);
}

bool makeRepeatedFile(const std::filesystem::path &path, const std::string &source, const std::string &options,
                      int minutes)
{
    std::filesystem::path minute = path;
    minute.replace_filename("minute-" + path.filename().string());
    if (!makeFile(minute, source + ":duration=60", options))
        return false;
    const std::string command = "ffmpeg -nostdin -loglevel error -y -stream_loop " + std::to_string(minutes - 1) +
                                " -i '" + minute.string() + "' -c copy '" + path.string() + "'";
    const bool made = std::system(command.c_str()) == 0 && std::filesystem::exists(path);
    std::error_code error;
    std::filesystem::remove(minute, error);
    return made;
}

bool makeFileOnce(const std::filesystem::path &path, const std::string &source, const std::string &options)
{
    if (std::filesystem::exists(path))
        return true;
    std::filesystem::path partial = path;
    partial.replace_filename("partial-" + path.filename().string());
    if (!makeFile(partial, source, options))
        return false;
    std::error_code error;
    std::filesystem::rename(partial, path, error);
    return !error;
}

std::vector<float> voiceLikeWindow()
{
    std::vector<float> samples(480'000);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000.0;
        const double pitch = 140.0 + 40.0 * std::sin(0.7 * t);
        double value = 0;
        for (int harmonic = 1; harmonic <= 4; ++harmonic)
            value += 0.08 / harmonic * std::sin(2 * std::numbers::pi * pitch * harmonic * t);
        state = state * 1664525u + 1013904223u;
        value += 0.01 * (double(state >> 8) / double(1u << 24) - 0.5);
        samples[i] = float(value);
    }
    return samples;
}

std::vector<float> mono(std::span<const float> interleaved, int channels)
{
    const auto count = std::size_t(channels);
    std::vector<float> result(interleaved.size() / count);
    for (std::size_t frame = 0; frame < result.size(); ++frame) {
        float sum = 0;
        for (std::size_t channel = 0; channel < count; ++channel)
            sum += interleaved[frame * count + channel];
        result[frame] = sum / float(channels);
    }
    return result;
}

std::span<const float> slice(std::span<const float> signal, int sampleRate, double from, double seconds)
{
    const auto start = std::min(signal.size(), std::size_t(std::max(0.0, from) * sampleRate));
    const auto count = std::min(signal.size() - start, std::size_t(std::max(0.0, seconds) * sampleRate));
    return signal.subspan(start, count);
}

double level(std::span<const float> signal, int sampleRate, double frequency)
{
    const std::size_t n = signal.size();
    if (n < 2)
        return 0;
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    const double step = 2 * std::numbers::pi / double(n - 1);
    const std::complex<double> turn = std::polar(1.0, -2 * std::numbers::pi * frequency / sampleRate);
    std::complex<double> phase = 1;
    std::complex<double> sum = 0;
    double weights = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = step * double(i);
        const double w = a0 - a1 * std::cos(x) + a2 * std::cos(2 * x) - a3 * std::cos(3 * x);
        sum += phase * (w * signal[i]);
        weights += w;
        phase *= turn;
        if (i % 4096 == 4095)
            phase /= std::abs(phase); // keeps the rotation from drifting
    }
    return 2 * std::abs(sum) / weights;
}

double peakFrequency(std::span<const float> signal, int sampleRate, double low, double high)
{
    // A coarse scan at a quarter bin, then finer scans around the best.
    double step = std::max(0.05, double(sampleRate) / double(std::max<std::size_t>(signal.size(), 1)) / 4);
    double best = low;
    double bestLevel = -1;
    for (double f = low; f <= high; f += step) {
        const double value = level(signal, sampleRate, f);
        if (value > bestLevel) {
            bestLevel = value;
            best = f;
        }
    }
    for (int round = 0; round < 2; ++round) {
        const double from = best - step;
        const double to = best + step;
        step /= 10;
        for (double f = from; f <= to; f += step) {
            const double value = level(signal, sampleRate, f);
            if (value > bestLevel) {
                bestLevel = value;
                best = f;
            }
        }
    }
    return best;
}

double decibels(double a, double b)
{
    return 20 * std::log10(std::max(a, 1e-12) / std::max(b, 1e-12));
}

std::size_t onset(std::span<const float> signal, float threshold)
{
    const auto found = std::find_if(signal.begin(), signal.end(), [&](float s) { return std::abs(s) >= threshold; });
    return std::size_t(found - signal.begin());
}

} // namespace AudioSignal
