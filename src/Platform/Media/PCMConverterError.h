#pragma once

#include <stdexcept>

// The resampling library refused a conversion; the text is FFmpeg's description.
class PCMConverterError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
