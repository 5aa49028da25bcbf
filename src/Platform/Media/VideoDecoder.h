#pragma once

#include "Platform/Core/Bytes.h"
#include "Platform/Media/Image.h"

#include <cstdint>
#include <memory>

// Reads single pictures out of a video file held in memory (FFmpeg reading
// through its own I/O callbacks, so no copy of the file is ever written).
// One decoder serves one thread; make one per concurrent reader.
class VideoDecoderEngine;

class VideoDecoder
{
public:
    // Opens the file's first video stream. Throws VideoError.
    explicit VideoDecoder(Bytes fileBytes);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder &) = delete;
    VideoDecoder &operator=(const VideoDecoder &) = delete;

    int width() const;
    int height() const;

    // The picture shown exactly at `seconds` (no tolerance), as BGRA of the
    // video's size. Throws VideoError when there is none.
    Image frameAt(std::int64_t seconds);

private:
    std::unique_ptr<VideoDecoderEngine> d;
};
