#include "AudioTestSupport.h"

#include "Orvane/Core/Audio/AudioFileSamples.h"
#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Utilities/CodingError.h"
#include "Orvane/Utilities/PCMBufferExtensions.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Support/DescriptorsTaken.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>

namespace {

float peak(const std::vector<float> &samples)
{
    float value = 0;
    for (float sample : samples)
        value = std::max(value, std::abs(sample));
    return value;
}

// Each file is made on first use (every test runs in a process of its own,
// so a test makes only the files it reads).
class AudioLoading : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { folder = new TemporaryDirectory(); }
    static void TearDownTestSuite()
    {
        delete folder;
        folder = nullptr;
    }
    static std::filesystem::path file(const std::string &name)
    {
        struct Recipe { const char *name; const char *source; const char *codec; };
        static const Recipe recipes[] = {
            {"stereo44.wav", "aevalsrc=0.25*sin(2*PI*440*t)|0.5*sin(2*PI*660*t):s=44100:d=10", "-c:a pcm_f32le"},
            {"mono48.wav", "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=10", "-c:a pcm_s16le"},
            {"long48.flac", "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=700", "-c:a flac"},
            {"odd44.wav", "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=32", "-af atrim=end_sample=1397970 -c:a pcm_s16le"},
            {"short44.wav", "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=2", "-af atrim=end_sample=44101 -c:a pcm_s16le"},
            {"sine48.m4a", "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=10", "-c:a aac"},
            {"stereo48.flac", "aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=48000:d=10", "-c:a flac"},
            {"mono16.wav", "aevalsrc=0.5*sin(2*PI*440*t)*(1+t/30):s=16000:d=75", "-c:a pcm_s16le"},
        };
        const std::filesystem::path path = folder->path() / name;
        for (const Recipe &recipe : recipes)
            if (name == recipe.name && !std::filesystem::exists(path))
                makeAudio(path, recipe.source, recipe.codec);
        return path;
    }

    static TemporaryDirectory *folder;
};
TemporaryDirectory *AudioLoading::folder = nullptr;

} // namespace

TEST_F(AudioLoading, LengthsFollowTheRateAndThePieces)
{
    struct Case { std::string name; std::size_t samples; };
    const Case cases[] = {
        {"stereo44.wav", 160000},
        {"mono48.wav", 160000},
        // 1,323,000 + 74,970 frames: 480,000 + 27,200 samples.
        {"odd44.wav", 507200},
        {"short44.wav", 16000},
    };
    for (const Case &c : cases) {
        const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(file(c.name));
        EXPECT_EQ(samples.size(), c.samples) << c.name;
    }
    PCMAudioFile shortFile(file("short44.wav"));
    EXPECT_EQ(shortFile.length(), 44101);
}

TEST_F(AudioLoading, StereoSumKeepsTheLouderChannelsPeak)
{
    const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(file("stereo44.wav"));
    ASSERT_EQ(samples.size(), 160000u);
    EXPECT_NEAR(peak(samples), 0.5f, 0.01f);
}

TEST_F(AudioLoading, LongFilesJoinTheirPiecesWithoutAJump)
{
    const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(file("long48.flac"));
    ASSERT_EQ(samples.size(), 11200000u);
    // A 440 Hz sine of peak 0.5 moves at most 0.5 * 2 pi 440 / 16000 per
    // sample; the resampler mirrors the audio at a piece's edges, which bends
    // the last few samples a little, but a gap or a stretch of zeros would not pass.
    const float step = 0.5f * 2.0f * float(M_PI) * 440.0f / 16000.0f;
    for (std::size_t i = 9600000 - 200; i < 9600000 + 200; ++i)
        ASSERT_LE(std::abs(samples[i + 1] - samples[i]), step * 1.25f) << i;
    EXPECT_NEAR(peak(std::vector<float>(samples.begin() + 9600000 - 1000, samples.begin() + 9600000 + 1000)), 0.5f, 0.02f);
    // The pieces are what a load of each range gives.
    EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(file("long48.flac"), {}, 600.0, std::nullopt).size(), 1600000u);
}

TEST_F(AudioLoading, WindowedReadsGiveTheSamplesOfTheWholeLoad)
{
    // Windows as a transcription reads them: 30 seconds each, each starting a
    // little before the last one ended, then one back at the start.
    for (const char *name : {"mono16.wav", "stereo44.wav", "mono48.wav", "long48.flac", "odd44.wav", "short44.wav", "sine48.m4a",
                             "stereo48.flac"}) {
        const std::vector<float> whole = AudioProcessor::loadAudioAsFloatArray(file(name));
        AudioFileSamples windows(file(name).string());
        ASSERT_EQ(windows.count(), std::int64_t(whole.size())) << name;
        std::vector<std::pair<std::int64_t, std::int64_t>> reads;
        for (std::int64_t seek = 0; seek < windows.count(); seek += 470'000)
            reads.emplace_back(seek, 480'000);
        reads.emplace_back(0, 480'000);
        for (const auto &[start, length] : reads) {
            const auto end = std::min<std::size_t>(whole.size(), std::size_t(start + length));
            ASSERT_EQ(windows.read(start, length), std::vector<float>(whole.begin() + start, whole.begin() + end)) << name << " at " << start;
        }
    }

    // Past the first piece of a long file only the last piece is held.
    AudioFileSamples windows(file("long48.flac").string());
    ASSERT_EQ(windows.read(9'590'000, 480'000).size(), 480'000u);
    EXPECT_EQ(windows.heldSamples(), 11'200'000);
    ASSERT_EQ(windows.read(10'400'000, 480'000).size(), 480'000u);
    EXPECT_EQ(windows.heldSamples(), 1'600'000);
    EXPECT_EQ(windows.read(11'000'000, 480'000).size(), 200'000u);

    EXPECT_THROW(AudioFileSamples("/nonexistent/audio.wav"), WhisperError);
}

TEST_F(AudioLoading, AacLeavesTheEncoderDelayOut)
{
    PCMAudioFile aac(file("sine48.m4a"));
    EXPECT_EQ(aac.length(), 480000);
    const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(file("sine48.m4a"));
    EXPECT_NEAR(double(samples.size()), 160000.0, 342.0);
    // No priming silence at the start: the sine is under way within a few samples.
    EXPECT_GT(peak(std::vector<float>(samples.begin(), samples.begin() + 40)), 0.1f);
}

TEST_F(AudioLoading, SixteenKilohertzMonoComesBackAsStored)
{
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> stored(48000);
    for (float &sample : stored)
        sample = uniform(generator);
    writeWav(file("noise16.wav"), stored, 16000);
    std::vector<std::int16_t> values(16000);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::int16_t(int(i * 37) % 65536 - 32768);
    writeWav(file("pcm16.wav"), values, 16000);

    struct Range { std::optional<double> start, end; std::size_t from, to; };
    const Range ranges[] = {
        {0.0, std::nullopt, 0, 48000}, {0.5, 1.25, 8000, 20000}, {2.9, 10.0, 46400, 48000}, {std::nullopt, 0.001, 0, 16},
        {3.0, std::nullopt, 0, 0}, {5.0, 6.0, 0, 0}, {1.0, 0.5, 0, 0},
    };
    for (const Range &range : ranges) {
        const std::vector<float> loaded = AudioProcessor::loadAudioAsFloatArray(file("noise16.wav"), {}, range.start, range.end);
        const std::vector<float> expected(stored.begin() + range.from, stored.begin() + range.to);
        EXPECT_EQ(loaded, expected) << range.start.value_or(-1) << " " << range.end.value_or(-1);
    }
    const std::vector<float> pcm = AudioProcessor::loadAudioAsFloatArray(file("pcm16.wav"));
    ASSERT_EQ(pcm.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(pcm[i], float(values[i]) / 32768.0f) << i;
}

TEST_F(AudioLoading, FramePositionsAreExactAfterASeek)
{
    // Reads from a position give what reading through to it gives.
    for (const char *name : {"sine48.m4a", "stereo48.flac", "stereo44.wav"}) {
        PCMAudioFile through(file(name));
        PCMBuffer all(through.processingFormat(), 300000);
        through.read(all, 300000);
        ASSERT_EQ(all.frameLength(), 300000u) << name;
        for (std::int64_t position : {250000, 1000, 123457}) {
            PCMAudioFile seeking(file(name));
            PCMBuffer piece(seeking.processingFormat(), 2000);
            seeking.read(piece, 10);
            seeking.setFramePosition(position);
            seeking.read(piece, 2000);
            ASSERT_EQ(piece.frameLength(), 2000u);
            for (int i = 0; i < 2000; ++i)
                ASSERT_NEAR(piece.channelData(0)[i], all.channelData(0)[position + i], 1e-4f) << name << " at " << position + i;
        }
    }
}

TEST_F(AudioLoading, FailuresNameTheirCause)
{
    const std::string missing = (folder->path() / "nothing.wav").string();
    try {
        AudioProcessor::loadAudioAsFloatArray(missing);
        FAIL() << "a missing path loaded";
    } catch (const WhisperError &error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::loadAudioFailed);
        EXPECT_EQ(error.message(), "Resource path does not exist " + missing);
    }
    const std::filesystem::path text = file("notes.wav");
    std::ofstream(text) << "these are not samples\n";
    EXPECT_THROW(AudioProcessor::loadAudioAsFloatArray(text), AudioFileError);

    PCMAudioFile wav(file("mono48.wav"));
    EXPECT_THROW(AudioProcessor::loadAudio(wav, {}, 2.0, 1.0), WhisperError);
    EXPECT_THROW(AudioProcessor::loadAudio(wav, {}, std::nan(""), std::nullopt), WhisperError);
    EXPECT_THROW(AudioProcessor::loadAudioAsFloatArray(file("mono48.wav"), {}, 0.0, INFINITY), WhisperError);
}

// A file that cannot be opened now (no descriptor left), also when a window
// that goes back opens it again midway or a resampled piece does, fails for
// the system's cause in the system's words and reads once descriptors are
// back; a file whose reads fail (EIO) or a link that cannot be followed fails
// for the system's cause too; audio that does not decode, or a folder where
// the file belongs, fails for the content's.
TEST_F(AudioLoading, FailuresSayWhatMendsThem)
{
    const std::filesystem::path text = file("notes.wav");
    std::ofstream(text) << "these are not samples\n";
    const std::filesystem::path folderInPlace = folder->path() / "folder.wav";
    std::filesystem::create_directories(folderInPlace);
    const std::string good = file("stereo44.wav").string();
    // Past its first piece, a window at the start opens the file again.
    AudioFileSamples windows(file("long48.flac").string());
    const std::vector<float> first = windows.read(0, 1600);
    ASSERT_EQ(windows.read(10'400'000, 1600).size(), 1600u);
    // So does a piece at the start of a file read further on, before it is resampled.
    PCMAudioFile opened(good);
    AudioProcessor::loadAudio(opened, AudioProcessor::ChannelMode::sumChannels(), 5.0, 6.0);
    const std::filesystem::path loop = folder->path() / "loop.wav";
    std::filesystem::create_symlink(loop, loop);

    for (const std::filesystem::path &refused : {text, folderInPlace}) {
        const std::optional<Thrown> failure = thrownBy([&] { AudioProcessor::loadAudioAsFloatArray(refused); });
        ASSERT_TRUE(failure) << refused;
        EXPECT_EQ(failure->cause, FailureCause::content) << failure->what;
    }
    for (const auto &[unreadable, errorNumber] :
         {std::pair{std::filesystem::path("/proc/self/mem"), EIO}, std::pair{loop, ELOOP}}) {
        const std::optional<Thrown> failure = thrownBy([&] { AudioProcessor::loadAudioAsFloatArray(unreadable); });
        ASSERT_TRUE(failure) << unreadable;
        EXPECT_EQ(failure->cause, FailureCause::system) << failure->what;
        EXPECT_NE(failure->what.find(std::strerror(errorNumber)), std::string::npos) << failure->what;
    }
    {
        DescriptorsTaken none;
        ASSERT_TRUE(none.lowered());
        const std::function<void()> loads[] = {
            [&] { AudioProcessor::loadAudioAsFloatArray(good); }, [&] { windows.read(0, 1600); },
            [&] { AudioProcessor::loadAudio(opened, AudioProcessor::ChannelMode::sumChannels(), 0.0, 1.0); }};
        for (const std::function<void()> &load : loads) {
            const std::optional<Thrown> failure = thrownBy(load);
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->cause, FailureCause::system) << failure->what;
            EXPECT_NE(failure->what.find(std::strerror(EMFILE)), std::string::npos) << failure->what;
        }
    }
    EXPECT_EQ(windows.read(0, 1600), first);
}

TEST_F(AudioLoading, SeveralPathsGiveResultsInPathOrder)
{
    const std::vector<std::string> paths{file("mono48.wav"), (folder->path() / "gone.wav").string(), file("stereo44.wav")};
    const auto results = AudioProcessor::loadAudio(paths);
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<std::vector<float>>(results[0]));
    EXPECT_EQ(std::get<0>(results[0]).size(), 160000u);
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(results[1]));
    EXPECT_THROW(std::rethrow_exception(std::get<1>(results[1])), WhisperError);
    ASSERT_TRUE(std::holds_alternative<std::vector<float>>(results[2]));
    EXPECT_NEAR(peak(std::get<0>(results[2])), 0.5f, 0.01f);
}

TEST(AudioResampling, CapacityRoundsTiesToEven)
{
    PCMBuffer buffer(PCMFormat{32000, 1}, 5);
    buffer.setFrameLength(5);
    std::fill_n(buffer.channelData(0), 5, 0.25f);
    AudioLogCapture log;
    auto converter = PCMConverter::create(PCMFormat{32000, 1}, PCMFormat{16000, 1});
    ASSERT_TRUE(converter);
    EXPECT_EQ(AudioProcessor::resampleBuffer(buffer, *converter).frameLength(), 2u);
    EXPECT_TRUE(log.contains("Rounding buffer frame capacity from 2.5 to 2.0 to better fit new sample rate"));

    buffer.setFrameLength(1);
    EXPECT_EQ(AudioProcessor::resampleBuffer(buffer, *converter).frameLength(), 1u); // 0.5 rounds to 0, at least 1
    PCMBuffer tone(PCMFormat{48000, 1}, 4800);
    tone.setFrameLength(4800);
    for (int i = 0; i < 4800; ++i)
        tone.channelData(0)[i] = 0.5f * std::sin(2.0f * float(M_PI) * 440.0f * float(i) / 48000.0f);
    const auto converted = AudioProcessor::resampleAudio(tone, 16000, 1);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->frameLength(), 1600u);
    // Flushing fills the end with the tone, not with zeros.
    EXPECT_GT(std::abs(converted->channelData(0)[1599]) + std::abs(converted->channelData(0)[1598]), 0.01f);
}

TEST(AudioChannels, ChannelModesFoldToOneChannel)
{
    PCMBuffer stereo(PCMFormat{44100, 2}, 4);
    stereo.setFrameLength(4);
    const float left[] = {0.1f, -0.2f, 0.3f, 0.0f};
    const float right[] = {0.4f, 0.2f, -0.1f, 0.2f};
    std::copy_n(left, 4, stereo.channelData(0));
    std::copy_n(right, 4, stereo.channelData(1));
    using Mode = AudioInputConfig::ChannelMode;
    struct Case { Mode mode; std::vector<float> expected; const char *debugLine; };
    // Sum of both: {0.5, 0, 0.2, 0.2}, peak 0.5 scaled to 0.4. Channel 1 twice: {0.8, 0.4, -0.2, 0.4} scaled to 0.4.
    const Case cases[] = {
        {Mode::specificChannel(1), {0.4f, 0.2f, -0.1f, 0.2f}, nullptr},
        {Mode::specificChannel(5), {0.1f, -0.2f, 0.3f, 0.0f}, nullptr},
        {Mode::sumChannels(std::vector<int>{1, 1}), {0.4f, 0.2f, -0.1f, 0.2f}, nullptr},
        {Mode::sumChannels(std::vector<int>{7}), {0.1f, -0.2f, 0.3f, 0.0f}, "No valid channel indices provided, defaulting to first channel"},
        {Mode::sumChannels(std::vector<int>{}), {0.4f, 0.0f, 0.16f, 0.16f}, nullptr},
        {Mode::sumChannels(), {0.4f, 0.0f, 0.16f, 0.16f}, nullptr},
    };
    for (const Case &c : cases) {
        AudioLogCapture log;
        const auto mono = AudioProcessor::convertToMono(stereo, c.mode);
        ASSERT_TRUE(mono);
        ASSERT_EQ(mono->format().channelCount, 1);
        ASSERT_EQ(mono->frameLength(), 4u);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(mono->channelData(0)[i], c.expected[i], 1e-6f) << c.mode.toJSON() << " frame " << i;
        EXPECT_EQ(log.contains(c.debugLine ? c.debugLine : ""), c.debugLine != nullptr) << c.mode.toJSON();
    }
}

TEST(AudioChannels, ChannelModeCodedForm)
{
    using Mode = AudioInputConfig::ChannelMode;
    const std::pair<Mode, std::string> forms[] = {
        {Mode::specificChannel(1), R"({"specificChannel":{"_0":1}})"},
        {Mode::sumChannels(std::vector<int>{0, 2}), R"({"sumChannels":{"_0":[0,2]}})"},
        {Mode::sumChannels(), R"({"sumChannels":{}})"},
    };
    for (const auto &[mode, json] : forms) {
        EXPECT_EQ(mode.toJSON(), json);
        EXPECT_EQ(Mode::fromJSON(json), mode);
        EXPECT_EQ(Mode::fromJSON(json).hash(), mode.hash());
    }
    EXPECT_FALSE(Mode::sumChannels() == Mode::sumChannels(std::vector<int>{}));
    for (const char *bad : {"{}", R"({"sumChannels":{},"specificChannel":{"_0":0}})"}) {
        try {
            Mode::fromJSON(bad);
            FAIL() << bad;
        } catch (const CodingError &error) {
            EXPECT_EQ(error.kind(), CodingError::Kind::typeMismatch);
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        }
    }
    EXPECT_THROW(Mode::fromJSON(R"({"specificChannel":{}})"), CodingError);
}

TEST(AudioWindows, PadOrTrimCutsOrPads)
{
    const std::vector<float> hundred(100, 0.5f);
    const auto padded = AudioProcessing::padOrTrimAudio(hundred, 0, 480000);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->shape(), std::vector<std::int64_t>{480000});
    EXPECT_EQ(padded->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(padded->data<float>()[99], 0.5f);
    EXPECT_EQ(padded->data<float>()[100], 0.0f);
    EXPECT_EQ(padded->data<float>()[479999], 0.0f);

    std::vector<float> long_(600000);
    std::iota(long_.begin(), long_.end(), 0.0f);
    const auto cut = AudioProcessing::padOrTrimAudio(long_, 0, 480000);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->count(), 480000);
    EXPECT_EQ(cut->data<float>()[479999], 479999.0f);
    const auto later = AudioProcessing::padOrTrimAudio(long_, 599990, 20);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->data<float>()[9], 599999.0f);
    EXPECT_EQ(later->data<float>()[10], 0.0f);

    AudioLogCapture log;
    EXPECT_FALSE(AudioProcessing::padOrTrimAudio(hundred, 100, 480000));
    EXPECT_FALSE(AudioProcessing::padOrTrimAudio(hundred, -1, 480000));
    EXPECT_TRUE(log.contains("startIndex is outside the buffer size"));
    EXPECT_FALSE(AudioProcessing::padOrTrimAudio(hundred, 0, 0));
    EXPECT_FALSE(AudioProcessing::padOrTrimAudio(hundred, 0, -5));
    AudioProcessor processor;
    EXPECT_TRUE(processor.padOrTrim(hundred, 0, 200));
}

TEST(AudioBuffers, AppendContentsCopiesWhatFits)
{
    PCMBuffer source(PCMFormat{16000, 1}, 1000);
    source.setFrameLength(1000);
    std::iota(source.channelData(0), source.channelData(0) + 1000, 0.0f);
    PCMBuffer destination(PCMFormat{16000, 1}, 700);
    destination.setFrameLength(100);
    std::fill_n(destination.channelData(0), 100, -1.0f);
    {
        AudioLogCapture log;
        EXPECT_TRUE(PCMBufferExtensions::appendContents(destination, source, 0, 1000));
        EXPECT_TRUE(log.contains("Insufficient space in buffer, reducing frame count to fit"));
    }
    EXPECT_EQ(destination.frameLength(), 700u);
    EXPECT_EQ(destination.channelData(0)[99], -1.0f);
    EXPECT_EQ(destination.channelData(0)[100], 0.0f);
    EXPECT_EQ(destination.channelData(0)[699], 599.0f);

    PCMBuffer other(PCMFormat{48000, 1}, 10);
    other.setFrameLength(0);
    {
        AudioLogCapture log;
        EXPECT_FALSE(PCMBufferExtensions::appendContents(other, source, 0, 5));
        EXPECT_TRUE(log.contains("Format mismatch"));
    }
    EXPECT_EQ(other.frameLength(), 0u);
    PCMBuffer room(PCMFormat{16000, 1}, 10);
    AudioLogCapture log;
    EXPECT_FALSE(PCMBufferExtensions::appendContents(room, source, 995, 10));
    EXPECT_TRUE(log.contains("Insufficient audio in buffer"));
    EXPECT_EQ(room.frameLength(), 0u);
}

TEST(AudioImages, WaveformImageTakesTheRawBytes)
{
    const std::vector<float> audio{1.0f, -2.0f, 0.5f, 3.0f};
    const auto image = AudioProcessor::createWaveformImage(audio, 2.0, 2.0);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytesPerRow, 8);
    EXPECT_EQ(std::memcmp(image->pixels.data(), audio.data(), 16), 0);
    EXPECT_FALSE(AudioProcessor::createWaveformImage(audio, 3.0, 2.0));
    EXPECT_FALSE(AudioProcessor::createWaveformImage(audio, 0.0, 2.0));
}
