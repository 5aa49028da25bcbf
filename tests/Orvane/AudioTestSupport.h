#pragma once

#include "Orvane/Utilities/Logging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

// Collects the engine's log lines at a level while it lives.
struct AudioLogCapture
{
    explicit AudioLogCapture(Logging::LogLevel level = Logging::LogLevel::debug)
    {
        Logging::shared().setLogLevel(level);
        Logging::shared().setLoggingCallback([this](const std::string &line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
    }
    ~AudioLogCapture()
    {
        Logging::shared().setLoggingCallback(nullptr);
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }
    bool contains(const std::string &line)
    {
        std::lock_guard lock(mutex);
        for (const std::string &candidate : lines)
            if (candidate == line)
                return true;
        return false;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Makes an audio file with Debian's ffmpeg command: `source` is a lavfi
// source ("aevalsrc=...") and `codec` the output options.
inline void makeAudio(const std::filesystem::path &path, const std::string &source, const std::string &codec)
{
    const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i '" + source + "' " + codec + " '" + path.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A WAV file of the given samples, written by hand so the stored values are
// known exactly: format 3 (float) for floats, format 1 (PCM) for 16-bit values.
template<typename Sample>
void writeWav(const std::filesystem::path &path, const std::vector<Sample> &samples, std::uint32_t rate, std::uint16_t channels = 1)
{
    static_assert(sizeof(Sample) == 4 || sizeof(Sample) == 2);
    const std::uint16_t format = sizeof(Sample) == 4 ? 3 : 1;
    const std::uint16_t bits = sizeof(Sample) * 8;
    const std::uint32_t dataBytes = std::uint32_t(samples.size() * sizeof(Sample));
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char *>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(format);
    u16(channels);
    u32(rate);
    u32(rate * channels * (bits / 8));
    u16(std::uint16_t(channels * (bits / 8)));
    u16(bits);
    out.write("data", 4);
    u32(dataBytes);
    out.write(reinterpret_cast<const char *>(samples.data()), dataBytes);
}
