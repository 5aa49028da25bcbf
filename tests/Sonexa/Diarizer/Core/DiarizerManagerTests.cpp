#include "Sonexa/Diarizer/Core/DiarizerError.h"
#include "Sonexa/Diarizer/Core/DiarizerManager.h"
#include "Sonexa/SonexaTestSupport.h"
#include "Support/BrokenWeights.h"
#include "Support/CodedDiarizerAudio.h"
#include "Support/DiarizerTestModels.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

// A segment as the script expects it: a speaker id, a voice, and frames of one chunk.
struct Expected
{
    std::string speakerId;
    int voice;
    int chunk;
    int startFrame;
    int endFrame;
    int chunkActivity; // the local speaker's active frames in the chunk, for the quality score
};

class DiarizerManagerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        folder = std::make_unique<TemporaryDirectory>();
        DiarizerTestModels::writeModels(folder->path());
    }
    static void TearDownTestSuite()
    {
        folder.reset();
    }

    static DiarizerModels models()
    {
        return DiarizerModels::load(folder->path() / "pyannote_segmentation.mlmodelc",
                                    folder->path() / "wespeaker_v2.mlmodelc");
    }

    static DiarizerManager manager(DiarizerConfig config = {})
    {
        DiarizerManager result(config);
        result.initialize(models());
        return result;
    }

    static void expectSegments(const DiarizationResult &result, const std::vector<Expected> &expected,
                               double atTime = 0)
    {
        ASSERT_EQ(result.segments.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i));
            const TimedSpeakerSegment &segment = result.segments[i];
            const Expected &want = expected[i];
            EXPECT_EQ(segment.speakerId, want.speakerId);
            const double chunkOffset = atTime + want.chunk * 10.0;
            EXPECT_EQ(segment.startTimeSeconds, static_cast<float>(chunkOffset + 0.016875 * want.startFrame));
            EXPECT_EQ(segment.endTimeSeconds, static_cast<float>(chunkOffset + 0.016875 * want.endFrame));
            const std::vector<float> voice = DiarizerTestModels::voiceEmbedding(want.voice);
            ASSERT_EQ(segment.embedding.size(), 256u);
            for (std::size_t k = 0; k < 256; ++k)
                ASSERT_NEAR(segment.embedding[k], voice[k], 1e-4f) << k;
            EXPECT_FLOAT_EQ(segment.qualityScore,
                            static_cast<float>(want.chunkActivity) / static_cast<float>(want.endFrame - want.startFrame));
        }
    }

    static inline std::unique_ptr<TemporaryDirectory> folder;
};

TEST_F(DiarizerManagerTest, ScriptedRecordingsGiveTheirSegmentsOnTheFrameGrid)
{
    struct Case
    {
        std::string name;
        std::int64_t samples;
        std::function<void(CodedDiarizerAudio &)> script;
        std::vector<Expected> expected;
        std::size_t speakers;
    };
    const std::vector<Case> cases{
        {"a short second chunk is padded and keeps its offset", 240000,
         [](CodedDiarizerAudio &a) { a.speak(0, 0, 1, 0, 300).speak(1, 2, 1, 10, 250); },
         {{"1", 1, 0, 0, 300, 300}, {"1", 1, 1, 10, 250, 240}}, 1},
        {"a turn across a chunk boundary becomes two segments", 320000,
         [](CodedDiarizerAudio &a) { a.speak(0, 0, 1, 400, 589).speak(1, 1, 1, 0, 200); },
         {{"1", 1, 0, 400, 589, 189}, {"1", 1, 1, 0, 200, 200}}, 1},
        {"overlapping speakers both keep the overlap, which no embedding sees", 160000,
         [](CodedDiarizerAudio &a) { a.speak(0, 1, 2, 150, 350).speak(0, 0, 1, 0, 200); },
         {{"1", 1, 0, 0, 200, 200}, {"2", 2, 0, 150, 350, 200}}, 2},
        {"ten active frames give no id; a known voice in eleven is matched without a segment", 320000,
         [](CodedDiarizerAudio &a) {
             a.speak(0, 0, 1, 0, 200).speak(0, 1, 2, 300, 310).speak(1, 0, 1, 0, 11).speak(1, 1, 3, 100, 200);
         },
         {{"1", 1, 0, 0, 200, 200}, {"2", 3, 1, 100, 200, 100}}, 2},
        {"a new voice needs 60 frames", 160000,
         [](CodedDiarizerAudio &a) { a.speak(0, 0, 1, 0, 59).speak(0, 1, 2, 100, 160); },
         {{"1", 2, 0, 100, 160, 60}}, 1},
        {"59 frames are too short for a segment, 60 are not, and both count as activity", 160000,
         [](CodedDiarizerAudio &a) {
             a.speak(0, 0, 1, 0, 200).speak(0, 0, 1, 250, 309).speak(0, 1, 2, 0, 100).speak(0, 1, 2, 300, 360);
         },
         {{"1", 1, 0, 0, 200, 259}, {"2", 2, 0, 0, 100, 160}, {"2", 2, 0, 300, 360, 160}}, 2},
        {"a speaker heard only in overlap gets no id", 160000,
         [](CodedDiarizerAudio &a) { a.speak(0, 0, 1, 0, 300).speak(0, 1, 2, 100, 170).speak(0, 1, 2, 400, 405); },
         {{"1", 1, 0, 0, 300, 300}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CodedDiarizerAudio audio(c.samples);
        c.script(audio);
        DiarizerManager diarizer = manager();
        const DiarizationResult result = diarizer.performCompleteDiarization(audio.samples(), 16000);
        expectSegments(result, c.expected);
        EXPECT_EQ(diarizer.speakerManager().speakerCount(), c.speakers);
        EXPECT_FALSE(result.speakerDatabase);
        EXPECT_FALSE(result.chunkEmbeddings);
        EXPECT_FALSE(result.timings);
    }
}

TEST_F(DiarizerManagerTest, ProgressAndOffsetsFollowTheChunks)
{
    CodedDiarizerAudio audio(400000); // 25 s: chunks at 0, 10 and 20 s
    audio.speak(2, 0, 4, 0, 100);
    DiarizerManager diarizer = manager();
    std::vector<double> progress;
    const auto result = diarizer.performCompleteDiarization(audio.samples(), 16000, 100.0,
                                                            [&](double fraction) { progress.push_back(fraction); });
    EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0, 1.0}));
    expectSegments(result, {{"1", 4, 2, 0, 100, 100}}, 100.0);

    progress.clear();
    const auto empty = diarizer.performCompleteDiarization({}, 16000, 0.0, [&](double f) { progress.push_back(f); });
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_EQ(progress, std::vector<double>{1.0});
}

// The last chunk of a 24.5-s recording holds 4.5 s of audio and 5.5 s of
// padding; a turn that runs to the audio's last frame ends with the audio,
// not on the frame grid past it.
TEST_F(DiarizerManagerTest, SegmentsEndWithTheAudio)
{
    const double length = 24.5;
    CodedDiarizerAudio audio(static_cast<std::int64_t>(length * 16000));
    audio.speak(0, 0, 1, 0, 300).speak(2, 0, 1, 100, 267);
    DiarizerManager diarizer = manager();
    const DiarizationResult result = diarizer.performCompleteDiarization(audio.samples(), 16000, 100.0);
    ASSERT_EQ(result.segments.size(), 2u);
    for (const TimedSpeakerSegment &segment : result.segments)
        EXPECT_LE(segment.endTimeSeconds, static_cast<float>(100.0 + length));
    EXPECT_EQ(result.segments[1].startTimeSeconds, static_cast<float>(120.0 + 0.016875 * 100));
    EXPECT_EQ(result.segments[1].endTimeSeconds, static_cast<float>(100.0 + length));
}

TEST_F(DiarizerManagerTest, ASecondRunContinuesTheRegistry)
{
    DiarizerManager diarizer = manager();
    CodedDiarizerAudio first(160000);
    first.speak(0, 0, 5, 0, 100);
    expectSegments(diarizer.performCompleteDiarization(first.samples()), {{"1", 5, 0, 0, 100, 100}});
    CodedDiarizerAudio second(160000);
    second.speak(0, 0, 6, 0, 100).speak(0, 1, 5, 200, 300);
    expectSegments(diarizer.performCompleteDiarization(second.samples()),
                   {{"2", 6, 0, 0, 100, 100}, {"1", 5, 0, 200, 300, 100}});
}

TEST_F(DiarizerManagerTest, DebugModeAddsTheSpeakerMapAndTimings)
{
    DiarizerConfig config;
    config.debugMode = true;
    DiarizerManager diarizer = manager(config);
    CodedDiarizerAudio audio(160000);
    audio.speak(0, 0, 7, 0, 100);
    const auto result = diarizer.performCompleteDiarization(audio.samples());
    ASSERT_TRUE(result.speakerDatabase);
    ASSERT_EQ(result.speakerDatabase->size(), 1u);
    EXPECT_EQ(result.speakerDatabase->begin()->first, "1");
    ASSERT_TRUE(result.timings);
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
    EXPECT_GT(result.timings->segmentationSeconds, 0.0);
    EXPECT_GT(result.timings->embeddingExtractionSeconds, 0.0);
    EXPECT_DOUBLE_EQ(result.timings->totalInferenceSeconds, result.timings->segmentationSeconds
                                                                + result.timings->embeddingExtractionSeconds
                                                                + result.timings->speakerClusteringSeconds);
    EXPECT_FALSE(result.chunkEmbeddings);
}

TEST_F(DiarizerManagerTest, RunsWithoutModelsOrWithUnchunkableSettingsFailBeforeAnyWork)
{
    std::vector<double> progress;
    const auto record = [&](double fraction) { progress.push_back(fraction); };
    const std::vector<float> samples(160000, 0.0f);
    const auto failure = [&](DiarizerManager &diarizer) -> std::optional<DiarizerError> {
        try {
            diarizer.performCompleteDiarization(samples, 16000, 0, record);
        } catch (const DiarizerError &error) {
            return error;
        }
        return std::nullopt;
    };

    DiarizerManager bare;
    EXPECT_FALSE(bare.isAvailable());
    EXPECT_EQ(failure(bare)->code(), DiarizerError::Code::notInitialized);
    DiarizerManager cleaned = manager();
    EXPECT_TRUE(cleaned.isAvailable());
    cleaned.cleanup();
    EXPECT_TRUE(cleaned.embeddingExtractor());
    EXPECT_EQ(failure(cleaned)->code(), DiarizerError::Code::notInitialized);

    struct Case
    {
        float chunkDuration;
        float chunkOverlap;
        std::string description;
    };
    const std::vector<Case> cases{
        {10.0f, 10.0f, "Cannot chunk audio: chunk of 160000 samples with an overlap of 160000 samples gives a step of 0"},
        {10.0f, 12.0f, "Cannot chunk audio: chunk of 160000 samples with an overlap of 192000 samples gives a step of -32000"},
        {0.4f, 0.0f, "Cannot chunk audio: chunk of 0 samples with an overlap of 0 samples gives a step of 0"},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f,
         "Cannot chunk audio: chunk duration nan s and overlap 0 s at 16000 Hz are out of range"},
        {std::numeric_limits<float>::infinity(), 0.0f,
         "Cannot chunk audio: chunk duration inf s and overlap 0 s at 16000 Hz are out of range"},
        {1e30f, 0.0f, "Cannot chunk audio: chunk duration 1e+30 s and overlap 0 s at 16000 Hz are out of range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.description);
        DiarizerConfig config;
        config.chunkDuration = c.chunkDuration;
        config.chunkOverlap = c.chunkOverlap;
        DiarizerManager diarizer = manager(config);
        const auto error = failure(diarizer);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), DiarizerError::Code::processingFailed);
        EXPECT_EQ(error->errorDescription(), "Processing failed: " + c.description);
    }
    EXPECT_TRUE(progress.empty());
}

// Speaker models whose weights a bad conversion left holding NaN or an
// infinity: the run fails with the line that says what to do, rather than
// giving every voice one speaker (or none).
TEST(DiarizerBrokenWeightsTest, NaNOrInfiniteWeightsFailTheRunWithOneLine)
{
    const float infinity = std::numeric_limits<float>::infinity();
    CodedDiarizerAudio audio(20 * 16000);
    audio.speak(0, 0, 4, 20, 200).speak(1, 1, 9, 100, 400);
    const std::vector<float> samples = audio.samples();
    for (const char *model : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}) {
        for (const float value : {std::numeric_limits<float>::quiet_NaN(), infinity, -infinity}) {
            SCOPED_TRACE(std::string(model) + " gain " + std::to_string(value));
            TemporaryDirectory folder;
            DiarizerTestModels::writeModels(folder.path());
            BrokenWeights::fill(folder.path() / model, "gain", value);
            DiarizerManager diarizer;
            diarizer.initialize(DiarizerModels::load(folder.path() / "pyannote_segmentation.mlmodelc",
                                                     folder.path() / "wespeaker_v2.mlmodelc"));
            try {
                const DiarizationResult result = diarizer.performCompleteDiarization(samples, 16000, 0, {});
                ADD_FAILURE() << "diarized into " << result.segments.size() << " segments";
            } catch (const DiarizerError &error) {
                EXPECT_EQ(error.code(), DiarizerError::Code::modelOutputNotFinite);
                EXPECT_STREQ(error.what(), "The speaker model gave NaN or infinite values; convert it again from "
                                           "its original checkpoint.");
            }
        }
    }
}

TEST_F(DiarizerManagerTest, AWholeClipGivesOneEmbedding)
{
    DiarizerManager diarizer = manager();
    std::vector<float> clip(160000, 0.0f);
    for (std::int64_t f = 0; f < 589; ++f)
        clip[static_cast<std::size_t>(f * 270 + 1)] = 9.0f / 64.0f;
    const std::vector<float> embedding = diarizer.extractSpeakerEmbedding(clip);
    const std::vector<float> voice = DiarizerTestModels::voiceEmbedding(9);
    ASSERT_EQ(embedding.size(), 256u);
    for (std::size_t k = 0; k < 256; ++k)
        ASSERT_NEAR(embedding[k], voice[k], 1e-4f);
    EXPECT_TRUE(diarizer.validateEmbedding(embedding));

    DiarizerManager bare;
    EXPECT_THROW(bare.extractSpeakerEmbedding(clip), DiarizerError);
}

} // namespace
