#pragma once

#include <stdexcept>
#include <string>

// A video file could not be written or read; the text is FFmpeg's description.
class VideoError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
