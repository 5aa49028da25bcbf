#include "Capture/SampleBufferConverter.h"

#include "Platform/Core/Console.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {
using Format = AudioSampleBuffer::SampleFormat;
using Layout = AudioSampleBuffer::Layout;

template <typename T> void append(std::vector<std::uint8_t> &bytes, T value)
{
    const auto *raw = reinterpret_cast<const std::uint8_t *>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

struct Case
{
    const char *name;
    AudioSampleBuffer buffer;
    std::vector<std::vector<float>> expected; // per channel
    std::size_t neededBytes;                  // what the layout reads
};

AudioSampleBuffer make(Format format, Layout layout, std::uint32_t bytesPerFrame, std::uint32_t channels,
                       std::size_t frames, std::vector<std::uint8_t> data)
{
    AudioSampleBuffer buffer;
    buffer.description = {48000, format, layout, bytesPerFrame, channels};
    buffer.frameCount = frames;
    buffer.data = std::move(data);
    return buffer;
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    { // float, non-interleaved stereo: the plane of channel 1 follows channel 0's.
        std::vector<std::uint8_t> bytes;
        for (float v : {0.1f, 0.2f, 0.3f, -0.1f, -0.2f, -0.3f})
            append(bytes, v);
        all.push_back({"float planar", make(Format::float32, Layout::nonInterleaved, 4, 2, 3, bytes),
                       {{0.1f, 0.2f, 0.3f}, {-0.1f, -0.2f, -0.3f}}, 24});
    }
    { // float, interleaved stereo
        std::vector<std::uint8_t> bytes;
        for (float v : {0.5f, -0.5f, 0.25f, -0.25f})
            append(bytes, v);
        all.push_back({"float interleaved", make(Format::float32, Layout::interleaved, 8, 2, 2, bytes),
                       {{0.5f, 0.25f}, {-0.5f, -0.25f}}, 16});
    }
    { // 16-bit signed interleaved stereo
        std::vector<std::uint8_t> bytes;
        for (std::int16_t v : {std::int16_t(32767), std::int16_t(-16384), std::int16_t(0), std::int16_t(-32767)})
            append(bytes, v);
        all.push_back({"int16", make(Format::signedInteger, Layout::interleaved, 4, 2, 2, bytes),
                       {{1.0f, 0.0f}, {-16384.0f / 32767.0f, -1.0f}}, 8});
    }
    { // 32-bit signed interleaved mono
        std::vector<std::uint8_t> bytes;
        for (std::int32_t v : {std::int32_t(1) << 30, -(std::int32_t(1) << 29)})
            append(bytes, v);
        all.push_back({"int32", make(Format::signedInteger, Layout::interleaved, 4, 1, 2, bytes), {{0.5f, -0.25f}}, 8});
    }
    { // 3-byte integers are not read: the buffer comes back silent
        std::vector<std::uint8_t> bytes(6, 0x7f);
        all.push_back({"int24", make(Format::signedInteger, Layout::interleaved, 3, 1, 2, bytes), {{0.0f, 0.0f}}, 6});
    }
    return all;
}

class Lines
{
public:
    Lines()
    {
        Console::setSink([this](const std::string &line) { printed.push_back(line); });
    }
    ~Lines() { Console::setSink({}); }
    std::vector<std::string> printed;
};
} // namespace

TEST(SampleBufferConverterTest, EachLayoutConvertsItsSamples)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        Lines lines;
        const auto converted = SampleBufferConverter::convertToPCMBuffer(c.buffer);
        ASSERT_TRUE(converted);
        EXPECT_EQ(converted->format().sampleRate, 48000);
        ASSERT_EQ(std::size_t(converted->format().channelCount), c.expected.size());
        for (std::size_t ch = 0; ch < c.expected.size(); ++ch) {
            ASSERT_EQ(converted->frameLength(), c.expected[ch].size());
            const float *plane = converted->channelData(int(ch));
            for (std::size_t i = 0; i < c.expected[ch].size(); ++i)
                EXPECT_FLOAT_EQ(plane[i], c.expected[ch][i]) << "channel " << ch << " frame " << i;
        }
        EXPECT_TRUE(lines.printed.empty());
    }
}

TEST(SampleBufferConverterTest, OneByteShortOfWhatTheLayoutReadsIsAMismatch)
{
    for (Case c : cases()) {
        SCOPED_TRACE(c.name);
        // The short copy lives in a buffer of its own size, so a read past it
        // shows under AddressSanitizer.
        c.buffer.data.resize(c.neededBytes - 1);
        c.buffer.data.shrink_to_fit();
        Lines lines;
        EXPECT_FALSE(SampleBufferConverter::convertToPCMBuffer(c.buffer));
        ASSERT_EQ(lines.printed.size(), 1u);
        EXPECT_EQ(lines.printed[0], "MeetingAudioCaptureManager: Buffer size mismatch - totalLength: " +
                                        std::to_string(c.neededBytes - 1) +
                                        ", expected: " + std::to_string(c.neededBytes));
    }
}

TEST(SampleBufferConverterTest, InterleavedFloatFramesNarrowerThanTheirChannelsAreAMismatch)
{
    // Two channels of 4-byte floats cannot fit in 6 bytes per frame.
    auto buffer = make(Format::float32, Layout::interleaved, 6, 2, 2, std::vector<std::uint8_t>(12, 0));
    Lines lines;
    EXPECT_FALSE(SampleBufferConverter::convertToPCMBuffer(buffer));
    EXPECT_EQ(lines.printed.size(), 1u);
}
