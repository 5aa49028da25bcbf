#pragma once

#include <stdexcept>

// An audio file could not be opened or read; the text names the file and
// gives FFmpeg's description.
class AudioFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
