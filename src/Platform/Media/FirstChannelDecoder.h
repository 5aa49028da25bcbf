#pragma once

#include "Platform/Media/FloatSamples.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>

// Decodes a whole audio file (anything FFmpeg demuxes) at the file's own rate
// into 32-bit float samples, keeping only the first channel: analyses that read
// one channel never hold the others in memory. Files of any length are decoded
// whole, or handed over in pieces. One decoder serves one thread at a time.
class FirstChannelDecoderEngine;

class FirstChannelDecoder
{
public:
    // Throws AudioDecodeError with FFmpeg's description when the file cannot be
    // opened or holds no decodable audio track.
    explicit FirstChannelDecoder(const std::filesystem::path &file);
    ~FirstChannelDecoder();
    FirstChannelDecoder(const FirstChannelDecoder &) = delete;
    FirstChannelDecoder &operator=(const FirstChannelDecoder &) = delete;

    double sampleRate() const;
    int channelCount() const;

    // Every frame's first-channel sample, from the start of the track to its
    // end (damaged packets are skipped, as players do). Throws AudioDecodeError
    // when reading or decoding fails, std::bad_alloc when memory runs out, and
    // WorkStopped, between two packets, once `stop` is requested.
    FloatSamples decodeAll(std::stop_token stop = {});
    // The same samples handed to `take` a decoded frame at a time, in order,
    // so that a whole track need never be in memory.
    using Piece = std::function<void(std::span<const float> samples)>;
    void decodeInPieces(const Piece &take, std::stop_token stop = {});

private:
    std::unique_ptr<FirstChannelDecoderEngine> d;
};
