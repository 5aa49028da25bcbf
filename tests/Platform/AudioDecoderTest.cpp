#include "Platform/Core/FileIO.h"
#include "Platform/Media/AudioDecodeError.h"
#include "Platform/Media/AudioDecoder.h"
#include "Platform/Media/AudioFileInfo.h"
#include "Support/AudioSignal.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

constexpr AudioFormat output{48000, 2};

std::vector<float> readAll(AudioDecoder &decoder)
{
    std::vector<float> samples;
    std::vector<float> chunk(4096 * 2);
    for (;;) {
        const std::size_t frames = decoder.read(chunk);
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(frames * 2));
        if (frames < 4096)
            return samples;
    }
}

// A file's bytes read through the source interface, as a sealed track is;
// every read that reaches `failFrom` fails as a lost disk would.
class BytesSource : public RandomAccessSource
{
public:
    explicit BytesSource(Bytes bytes, std::uint64_t failFrom = UINT64_MAX)
        : m_bytes(std::move(bytes)), m_failFrom(failFrom)
    {
    }
    std::uint64_t size() const override { return m_bytes.size(); }
    std::size_t read(std::uint64_t offset, std::span<std::uint8_t> into) override
    {
        if (offset >= m_bytes.size())
            return 0;
        const std::size_t count = std::min<std::size_t>(into.size(), m_bytes.size() - offset);
        if (offset + count > m_failFrom)
            throw FileError::withMessage("Could not read the track: the disk is gone", EIO);
        std::copy_n(m_bytes.begin() + std::ptrdiff_t(offset), count, into.begin());
        return count;
    }

private:
    Bytes m_bytes;
    std::uint64_t m_failFrom;
};

} // namespace

TEST(AudioDecoderTest, DecodesEachFormatToTheOutputFormatAtItsPitchAndLength)
{
    TemporaryDirectory folder;
    struct Case
    {
        const char *name;
        const char *options;
    };
    for (const Case c : {Case{"tone.m4a", "-ac 1 -ar 48000 -c:a aac"}, Case{"tone.mp3", "-ac 2 -ar 44100"},
                         Case{"tone.wav", "-ac 1 -ar 22050"}, Case{"tone.flac", "-ac 2 -ar 32000"}}) {
        SCOPED_TRACE(c.name);
        const auto file = folder.path() / c.name;
        ASSERT_TRUE(AudioSignal::makeFile(file, "sine=frequency=500:duration=3", c.options));
        AudioDecoder fromFile(file, output);
        AudioDecoder fromMemory(FileIO::readFile(file, UINT64_MAX), output);
        AudioDecoder fromSource(std::make_shared<BytesSource>(FileIO::readFile(file, UINT64_MAX)), output);
        EXPECT_NEAR(fromFile.duration(), 3.0, 0.06);
        EXPECT_EQ(fromMemory.duration(), fromFile.duration());
        EXPECT_EQ(fromSource.duration(), fromFile.duration());

        const std::vector<float> samples = readAll(fromFile);
        EXPECT_EQ(readAll(fromMemory), samples);
        EXPECT_EQ(readAll(fromSource), samples);
        EXPECT_NEAR(double(samples.size()) / 2 / output.sampleRate, 3.0, 0.06);
        const std::vector<float> mono = AudioSignal::mono(samples, 2);
        const auto middle = AudioSignal::slice(mono, output.sampleRate, 1.0, 1.0);
        EXPECT_NEAR(AudioSignal::peakFrequency(middle, output.sampleRate, 450, 550), 500, 0.5);
    }
}

TEST(AudioDecoderTest, SeekLandsOnTheSampleInCompressedAndPlainFiles)
{
    TemporaryDirectory folder;
    // Silence for two seconds, then a tone: after a seek shortly before the step,
    // the step comes exactly the difference later than in a read from the start.
    const char *source = "aevalsrc=if(gte(t\\,2)\\,0.5*sin(2*PI*440*t)\\,0):d=4:s=48000";
    for (const char *name : {"step.m4a", "step.wav"}) {
        SCOPED_TRACE(name);
        const auto file = folder.path() / name;
        ASSERT_TRUE(AudioSignal::makeFile(file, source, "-ac 1"));
        AudioDecoder decoder(file, output);
        const std::vector<float> whole = AudioSignal::mono(readAll(decoder), 2);
        const double step = double(AudioSignal::onset(whole, 0.1f)) / output.sampleRate;
        ASSERT_NEAR(step, 2.0, 0.03);
        for (const double target : {1.9, 1.75, 0.5}) {
            SCOPED_TRACE(target);
            decoder.seek(target);
            std::vector<float> samples(std::size_t(output.sampleRate) * 2 * 2);
            ASSERT_EQ(decoder.read(samples), std::size_t(output.sampleRate) * 2);
            const std::vector<float> mono = AudioSignal::mono(samples, 2);
            const double found = double(AudioSignal::onset(mono, 0.1f)) / output.sampleRate;
            EXPECT_NEAR(found, step - target, 0.001);
        }
        decoder.seek(3.5);
        std::vector<float> rest(std::size_t(output.sampleRate) * 2);
        EXPECT_NEAR(double(decoder.read(rest)) / output.sampleRate, 0.5, 0.03);
    }
}

TEST(AudioDecoderTest, WhatIsNotAudioGivesFFmpegsDescription)
{
    TemporaryDirectory folder;
    const auto text = folder.path() / "notes.txt";
    FileIO::writeFile(text, bytesOf("not sound at all\n"));
    try {
        AudioDecoder decoder(FileIO::readFile(text, UINT64_MAX), output);
        ADD_FAILURE() << "opened";
    } catch (const AudioDecodeError &error) {
        EXPECT_STREQ(error.what(), "Invalid data found when processing input");
    }
    EXPECT_THROW(AudioDecoder(Bytes{}, output), AudioDecodeError);
    EXPECT_THROW(AudioDecoder(folder.path() / "missing.m4a", output), AudioDecodeError);
}

// A source that fails while the decoder opens it or reads on, as a sealed
// track whose disk went away, gives the source's own text, not FFmpeg's
// "Input/output error".
TEST(AudioDecoderTest, ASourceThatFailsGivesItsOwnDescription)
{
    TemporaryDirectory folder;
    const auto file = folder.path() / "tone.wav";
    ASSERT_TRUE(AudioSignal::makeFile(file, "sine=frequency=500:duration=3", "-ac 1 -ar 48000"));
    const Bytes bytes = FileIO::readFile(file, UINT64_MAX);
    const std::string lost = "Could not read the track: the disk is gone";
    try {
        AudioDecoder decoder(std::make_shared<BytesSource>(bytes, 0), output);
        ADD_FAILURE() << "opened";
    } catch (const AudioDecodeError &error) {
        EXPECT_EQ(error.what(), lost);
    }

    AudioDecoder decoder(std::make_shared<BytesSource>(bytes, bytes.size() / 2), output);
    std::vector<float> chunk(4096 * 2);
    try {
        while (decoder.read(chunk) == 4096) {
        }
        ADD_FAILURE() << "read to the end";
    } catch (const AudioDecodeError &error) {
        EXPECT_EQ(error.what(), lost);
    }
}

TEST(AudioDecoderTest, WhatIsNotAPlainFileIsRefusedWithoutBeingOpened)
{
    // Opening a FIFO blocks until a writer comes, and a device never ends:
    // either would hang the caller.
    TemporaryDirectory folder;
    const auto pipe = folder.path() / "pipe.mp3";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::filesystem::path &path : {pipe, std::filesystem::path("/dev/zero")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(AudioFileInfo::duration(path), std::nullopt);
        EXPECT_THROW(AudioDecoder(path, output), AudioDecodeError);
    }
}
