#include "Platform/Media/AudioDecodeError.h"
#include "Platform/Media/AudioDecoder.h"
#include "Platform/Media/FirstChannelDecoder.h"
#include "Platform/Media/PCMAudioFile.h"
#include "Support/AudioSignal.h"
#include "Support/DescriptorsTaken.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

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

// Every decoder that opens a file by its path reads it through the
// descriptor it opened, so a failed open or read says the system's errno and
// its cause: one of the moment for a read error (EIO) or no descriptor left
// (EMFILE); the content's for nothing there and for bytes that are not audio.
TEST(FirstChannelDecoderTest, AFileThatCannotBeReadSaysTheErrnoItMet)
{
    TemporaryDirectory folder;
    const auto good = folder.path() / "tone.wav";
    ASSERT_TRUE(AudioSignal::makeFile(good, "sine=frequency=500:duration=1", "-ac 1 -ar 48000"));
    const auto text = folder.path() / "notes.m4a";
    std::ofstream(text) << "no audio here";
    using Opener = std::function<void(const std::filesystem::path &)>;
    const std::pair<const char *, Opener> openers[] = {
        {"first channel", [](const std::filesystem::path &path) { FirstChannelDecoder(path).decodeAll(); }},
        {"decoder", [](const std::filesystem::path &path) { AudioDecoder(path, AudioFormat{48000, 1}); }},
        {"PCM file", [](const std::filesystem::path &path) { PCMAudioFile file(path); }},
    };
    struct Case
    {
        const char *name;
        std::filesystem::path path;
        bool descriptorsTaken;
        FailureCause cause;
        const char *words; // what the failure says
    };
    // /proc/self/mem opens as a plain file whose reads at offset 0 fail with EIO.
    const Case cases[] = {
        {"reads fail", "/proc/self/mem", false, FailureCause::system, std::strerror(EIO)},
        {"no descriptor left", good, true, FailureCause::system, std::strerror(EMFILE)},
        {"nothing there", folder.path() / "missing.wav", false, FailureCause::content, std::strerror(ENOENT)},
        {"not audio", text, false, FailureCause::content, "Invalid data found when processing input"},
    };
    for (const auto &[opener, open] : openers) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(opener) + ": " + c.name);
            std::optional<Thrown> failure;
            {
                std::unique_ptr<DescriptorsTaken> taken;
                if (c.descriptorsTaken) {
                    taken = std::make_unique<DescriptorsTaken>();
                    ASSERT_TRUE(taken->lowered());
                }
                failure = thrownBy([&] { open(c.path); });
            }
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->cause, c.cause) << failure->what;
            EXPECT_NE(failure->what.find(c.words), std::string::npos) << failure->what;
        }
        EXPECT_NO_THROW(open(good));
    }
}

} // namespace
