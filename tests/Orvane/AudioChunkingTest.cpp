#include "AudioTestSupport.h"

#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/Audio/EnergyVAD.h"
#include "Orvane/Core/Audio/VADAudioChunker.h"
#include "Orvane/Utilities/WhisperError.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// 16 kHz audio of 0.1-second frames: loud (0.5) where `voiced` says so, else silent.
std::vector<float> framesOf(const std::vector<bool> &voiced, std::int64_t frameLength = 1600)
{
    std::vector<float> samples;
    for (bool frame : voiced)
        samples.insert(samples.end(), std::size_t(frameLength), frame ? 0.5f : 0.0f);
    return samples;
}

std::vector<float> loud(std::int64_t count)
{
    return std::vector<float>(std::size_t(count), 0.5f);
}

Ranges chunkRanges(const std::vector<AudioChunk> &chunks)
{
    Ranges ranges;
    for (const AudioChunk &chunk : chunks)
        ranges.emplace_back(chunk.seekOffsetIndex, chunk.seekOffsetIndex + std::int64_t(chunk.audioSamples.size()));
    return ranges;
}

} // namespace

TEST(VoiceActivity, EnergyFramesAndSilences)
{
    const EnergyVAD vad;
    std::vector<float> samples(4000, 0.0f);
    std::fill(samples.begin() + 3200, samples.end(), 0.5f); // the short third frame (800 samples) is loud
    EXPECT_EQ(vad.voiceActivity(samples), (std::vector<bool>{false, false, true}));

    // Overlap: a frame reaches into the next, whose loudness it then shares.
    const EnergyVAD overlapping(16000, 1600, 1600, 0.02f);
    EXPECT_EQ(overlapping.voiceActivity(framesOf({false, true, false})), (std::vector<bool>{true, true, false}));
    const EnergyVAD inSeconds(16000, EnergyVAD::Seconds{0.05f, 0.01f}, 0.1f);
    EXPECT_EQ(inSeconds.frameLengthSamples, 800);
    EXPECT_EQ(inSeconds.frameOverlapSamples, 160);
    // Threshold is strict: a frame at exactly the threshold is silent.
    EXPECT_EQ(EnergyVAD(16000, 1600, 0, 0.5f).voiceActivity(loud(1600)), std::vector<bool>{false});
    // Frames past the end of the samples are silent rather than read out of range.
    EXPECT_EQ(AudioProcessor::calculateVoiceActivityInChunks(loud(1600), 3, 1600, 0, 0.02f), (std::vector<bool>{true, false, false}));

    struct Case { std::vector<bool> flags; std::optional<std::pair<std::int64_t, std::int64_t>> longest; };
    const Case cases[] = {
        {{true, false, false, true, false, false}, std::pair<std::int64_t, std::int64_t>{1, 3}},
        {{true, true}, std::nullopt},
        {{false, true, false, false, false}, std::pair<std::int64_t, std::int64_t>{2, 5}},
        {{}, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vad.findLongestSilence(c.flags), c.longest);
}

TEST(VoiceActivity, ActiveChunksAndTheirForms)
{
    const EnergyVAD vad;
    const std::vector<float> samples = framesOf({false, true, true, false, true});
    const Ranges expected{{1600, 4800}, {6400, 8000}};
    EXPECT_EQ(vad.calculateActiveChunks(samples), expected);
    EXPECT_EQ(AudioProcessor::calculateNonSilentChunks(samples), expected);
    EXPECT_EQ(vad.calculateNonSilentSeekClips(samples), expected);
    EXPECT_EQ(vad.voiceActivityClipTimestamps(samples), (std::vector<float>{0.1f, 0.3f, 0.4f, 0.5f}));
    EXPECT_EQ(vad.calculateSeekTimestamps(samples), (std::vector<std::pair<float, float>>{{0.1f, 0.3f}, {0.4f, 0.5f}}));
    // The last range ends with the samples even when its frame is short.
    std::vector<float> shortEnd = framesOf({false, true});
    shortEnd.resize(2400);
    EXPECT_EQ(vad.calculateActiveChunks(shortEnd), (Ranges{{1600, 2400}}));
    EXPECT_EQ(vad.voiceActivityIndexToAudioSampleIndex(3), 4800);
    EXPECT_FLOAT_EQ(vad.voiceActivityIndexToSeconds(3), 0.3f);
}

TEST(AudioChunker, CutsAtSilenceOrAtTheFullLength)
{
    const VADAudioChunker chunker;
    struct Case { const char *name; std::vector<float> audio; Ranges chunks; };
    std::vector<float> quietMiddle = loud(1120000);
    std::fill(quietMiddle.begin() + 304000, quietMiddle.begin() + 336000, 0.0f);
    const std::vector<float> tail = loud(488000); // the last cut lands 0.5 s before the end
    const Case cases[] = {
        {"short", loud(480000), {{0, 480000}}},
        {"speech throughout", loud(1120000), {{0, 480000}, {480000, 960000}, {960000, 1120000}}},
        {"silence in the second half", quietMiddle, {{0, 320000}, {320000, 800000}, {800000, 1120000}}},
        {"padding left out", tail, {{0, 480000}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(chunkRanges(chunker.chunkAll(c.audio, 480000, std::nullopt)), c.chunks) << c.name;

    // A chunk holds the very samples of its range.
    std::vector<float> ramp(600000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 0.1f + float(i % 1000) / 2000.0f;
    const auto chunks = chunker.chunkAll(ramp, 480000, std::nullopt);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].audioSamples, std::vector<float>(ramp.begin() + 480000, ramp.end()));
}

TEST(AudioChunker, ClipsOutsideTheAudio)
{
    const VADAudioChunker chunker;
    DecodingOptions options;
    options.clipTimestamps = {40.0f, 50.0f}; // starts after the audio's 35 s
    try {
        chunker.chunkAll(loud(560000), 480000, options);
        FAIL() << "a clip past the end chunked";
    } catch (const WhisperError &error) {
        EXPECT_EQ(error, WhisperError(WhisperError::Kind::audioProcessingFailed, "startIndex is outside the buffer size"));
    }
    options.clipTimestamps = {0.0f, 50.0f}; // ends past the audio: clamped to it
    EXPECT_EQ(chunkRanges(chunker.chunkAll(loud(560000), 480000, options)), (Ranges{{0, 480000}, {480000, 560000}}));
}

TEST(AudioChunker, ResultsMoveOntoTheWholeTimeline)
{
    auto result = [](float start, float end) {
        TranscriptionSegment segment;
        segment.seek = 100;
        segment.start = start;
        segment.end = end;
        segment.words = std::vector<WordTiming>{WordTiming{"hi", {1}, start, end, 0.9f}};
        return std::make_shared<TranscriptionResult>("hi", std::vector<TranscriptionSegment>{segment}, "en", TranscriptionTimings());
    };
    const std::vector<AudioChunk> chunks{{0, {}}, {240000, {}}, {480000, {}}};
    const auto first = result(1.0f, 2.0f);
    const auto last = result(0.5f, 1.5f);
    const std::vector<AudioChunking::ChunkResult> outcomes{
        std::vector<std::shared_ptr<TranscriptionResult>>{first},
        std::make_exception_ptr(WhisperError(WhisperError::Kind::decodingFailed, "Decoding failed")),
        std::vector<std::shared_ptr<TranscriptionResult>>{last},
    };
    AudioLogCapture log;
    const auto joined = AudioChunking::updateSeekOffsetsForResults(outcomes, chunks);
    ASSERT_EQ(joined.size(), 2u);
    EXPECT_EQ(joined[0], first);
    EXPECT_EQ(joined[1], last);
    EXPECT_TRUE(log.contains("Error transcribing chunk 1: Decoding failed"));
    EXPECT_EQ(first->seekTime(), 0.0f);
    const TranscriptionSegment moved = last->segments().at(0);
    EXPECT_EQ(last->seekTime(), 30.0f);
    EXPECT_EQ(moved.seek, 480100);
    EXPECT_FLOAT_EQ(moved.start, 30.5f);
    EXPECT_FLOAT_EQ(moved.end, 31.5f);
    EXPECT_FLOAT_EQ(moved.words->at(0).start, 30.5f);
    EXPECT_FLOAT_EQ(moved.words->at(0).end, 31.5f);
}
