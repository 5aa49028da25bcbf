#include "Platform/Media/AudioDecodeError.h"
#include "Platform/Media/FirstChannelDecoder.h"
#include "Support/AudioSignal.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Left: a 500 Hz tone; right: a 1500 Hz tone twice as loud.
const std::string stereoSource =
    "aevalsrc=0.25*sin(2*PI*500*t)|0.5*sin(2*PI*1500*t):duration=30:sample_rate=";

TEST(FirstChannelDecoderTest, KeepsOnlyTheFirstChannelAtTheFilesOwnRate)
{
    TemporaryDirectory folder;
    struct Case
    {
        const char *name;
        int rate;
        const char *options;
    };
    // 30 s of stereo: more samples than one mapping holds, in planar float
    // (AAC), packed 16-bit (WAV) and planar 16-bit (FLAC) decoder output.
    for (const Case c : {Case{"both.m4a", 48000, "-c:a aac"}, Case{"both.wav", 44100, "-c:a pcm_s16le"},
                         Case{"both.flac", 44100, ""}}) {
        SCOPED_TRACE(c.name);
        const auto file = folder.path() / c.name;
        ASSERT_TRUE(AudioSignal::makeFile(file, stereoSource + std::to_string(c.rate), c.options));

        FirstChannelDecoder decoder(file);
        EXPECT_EQ(decoder.sampleRate(), double(c.rate));
        EXPECT_EQ(decoder.channelCount(), 2);
        const FloatSamples samples = decoder.decodeAll();
        EXPECT_NEAR(double(samples.size()), 30.0 * c.rate, 2048);
        const auto middle = AudioSignal::slice(samples, c.rate, 10, 1);
        EXPECT_NEAR(AudioSignal::level(middle, c.rate, 500), 0.25, 0.01);
        EXPECT_LT(AudioSignal::level(middle, c.rate, 1500), 0.001);
    }
}

TEST(FirstChannelDecoderTest, FilesThatAreNotAudioFailToOpen)
{
    TemporaryDirectory folder;
    std::ofstream(folder.path() / "notes.m4a") << "no audio here";
    EXPECT_THROW(FirstChannelDecoder(folder.path() / "notes.m4a"), AudioDecodeError);
    EXPECT_THROW(FirstChannelDecoder(folder.path() / "missing.wav"), AudioDecodeError);
}

} // namespace
