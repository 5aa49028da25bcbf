#include "Platform/Media/VideoDecoder.h"
#include "Platform/Media/VideoEncoder.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Thirty seconds of video: the same light screen with a few dark lines, or a
// new picture of noise every second (the worst case for any encoder).
Bytes encode(bool noise, int width, int height)
{
    VideoEncoder encoder(VideoEncoder::Settings{width, height});
    encoder.start();
    std::mt19937 random(5);
    Image still = Image::filled(width, height, 240, 240, 240);
    for (int y = 20; y < height; y += 16)
        for (int x = 10; x < width - 10; ++x)
            still.row(y)[4 * x] = still.row(y)[4 * x + 1] = still.row(y)[4 * x + 2] = 20;
    for (int second = 0; second < 30; ++second) {
        Image picture = still;
        if (noise)
            for (std::uint8_t &byte : picture.pixels)
                byte = std::uint8_t(random());
        encoder.append(picture, second);
    }
    return encoder.finish();
}

} // namespace

TEST(VideoEncoderTest, AStillScreenCostsLittleAndABusyOneStaysUnderTheRateCeiling)
{
    constexpr double ceilingBytes = 30 * 2'000'000 / 8.0; // 30 s at 2 Mbit/s
    const Bytes still = encode(false, 640, 480);
    EXPECT_LT(double(still.size()), ceilingBytes / 50) << "a still screen is not spent the whole rate";

    const Bytes busy = encode(true, 1280, 720);
    // The one-second buffer lets a key frame reach one second's worth over the average.
    EXPECT_LT(double(busy.size()), ceilingBytes * 1.1);
    EXPECT_GT(double(busy.size()), ceilingBytes / 4) << "noise uses the room it has";

    VideoDecoder decoder(busy);
    EXPECT_EQ(decoder.width(), 1280);
    EXPECT_NO_THROW(decoder.frameAt(29));
}
