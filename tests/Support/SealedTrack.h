#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class FileEncryptor;

// A sealed audio track as a reader outside the recorder finds it: the ".enc"
// file, its container magic, and the AAC it decrypts to, decoded by FFmpeg.
struct SealedTrack
{
    std::string magic;      // the container's first four bytes
    std::string codec;      // the stored stream's codec name ("aac")
    int sampleRate = 0;     // the stored stream's rate and channel count
    int channels = 0;
    double duration = 0;    // seconds of decoded audio
    std::vector<float> mono; // the decoded audio, 48 kHz mono

    // Opens `sealedPath` with the encryptor; nothing (with `error` set) when
    // it cannot be read, opened or decoded.
    static std::optional<SealedTrack> open(const std::filesystem::path &sealedPath, const FileEncryptor &encryptor,
                                           std::string *error = nullptr);

    // The root mean square of the decoded audio between two times in seconds.
    double rms(double from = 0, double to = 1e9) const;
};
