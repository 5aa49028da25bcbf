#pragma once

#include <stdexcept>
#include <string>

// An audio file could not be opened or decoded; the text is FFmpeg's description.
class AudioDecodeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
