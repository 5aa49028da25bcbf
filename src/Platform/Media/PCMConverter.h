#pragma once

#include "Platform/Media/PCMBuffer.h"
#include "Platform/Media/PCMConverterError.h"

#include <memory>

// Converts audio between two PCM formats (rate and channel count) with
// FFmpeg's resampling library at its default settings. Each conversion
// starts from a clean state, so one converter serves any number of buffers.
class PCMConverterEngine;

class PCMConverter
{
public:
    // Nothing when the library cannot convert between the two formats.
    // Throws PCMConverterError, with its cause, when the library fails
    // otherwise (memory, mostly).
    static std::unique_ptr<PCMConverter> create(const PCMFormat &input, const PCMFormat &output);
    ~PCMConverter();
    PCMConverter(const PCMConverter &) = delete;
    PCMConverter &operator=(const PCMConverter &) = delete;

    const PCMFormat &inputFormat() const { return m_input; }
    const PCMFormat &outputFormat() const { return m_output; }

    // Converts the input's frames into the output, whose capacity it fills
    // exactly: what the resampler gives, then what flushing its delay gives,
    // then zeros; whatever would go beyond the capacity is cut. Throws
    // PCMConverterError when a buffer's format does not match or the library fails.
    void convert(const PCMBuffer &input, PCMBuffer &output);

private:
    PCMConverter(std::unique_ptr<PCMConverterEngine> engine, const PCMFormat &input, const PCMFormat &output);
    std::unique_ptr<PCMConverterEngine> m_engine;
    PCMFormat m_input;
    PCMFormat m_output;
};
