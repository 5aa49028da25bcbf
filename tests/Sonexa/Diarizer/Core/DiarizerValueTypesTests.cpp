#include "Sonexa/Diarizer/Core/ChunkEmbedding.h"
#include "Sonexa/Diarizer/Core/DiarizerConfig.h"
#include "Sonexa/Diarizer/Core/DiarizerError.h"
#include "Sonexa/Diarizer/Core/PipelineTimings.h"
#include "Sonexa/Diarizer/Core/TimedSpeakerSegment.h"

#include <gtest/gtest.h>

namespace {

TEST(DiarizerConfigTest, DefaultsAreTheStandardConfiguration)
{
    const DiarizerConfig config = DiarizerConfig::defaultConfig();
    EXPECT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_EQ(config.minSpeechDuration, 1.0f);
    EXPECT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(config.minSilenceGap, 0.5f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.chunkDuration, 10.0f);
    EXPECT_EQ(config.chunkOverlap, 0.0f);
}

TEST(DiarizerErrorTest, EveryCaseHasItsDescription)
{
    using Code = DiarizerError::Code;
    const std::vector<std::pair<DiarizerError, std::string>> cases = {
        {DiarizerError::processingFailed("Missing segments output from segmentation model"),
         "Processing failed: Missing segments output from segmentation model"},
        {DiarizerError(Code::notInitialized), "Diarization system not initialized. Call initialize() first."},
        {DiarizerError(Code::modelDownloadFailed), "Failed to download required models."},
        {DiarizerError(Code::modelCompilationFailed), "Failed to compile CoreML models."},
        {DiarizerError(Code::embeddingExtractionFailed), "Failed to extract speaker embedding from audio."},
        {DiarizerError(Code::invalidAudioData), "Invalid audio data provided."},
        {DiarizerError(Code::memoryAllocationFailed), "Failed to allocate ANE-aligned memory."},
        {DiarizerError(Code::invalidArrayBounds), "Array bounds exceeded for zero-copy view."},
    };
    for (const auto &[error, text] : cases) {
        EXPECT_EQ(error.errorDescription(), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
}

TEST(PipelineTimingsTest, TotalsShareAndBottleneck)
{
    const PipelineTimings timings(1, 2, 3, 4, 5, 5);
    EXPECT_EQ(timings.totalInferenceSeconds, 12);
    EXPECT_EQ(timings.totalProcessingSeconds, 20);
    const std::map<std::string, double> percentages = {
        {"Model Compilation", 5},     {"Audio Loading", 10},      {"Segmentation", 15},
        {"Embedding Extraction", 20}, {"Speaker Clustering", 25}, {"Post Processing", 25},
    };
    EXPECT_EQ(timings.stagePercentages(), percentages);
    EXPECT_EQ(timings.bottleneckStage(), "Speaker Clustering"); // the earlier of two equal stages

    const PipelineTimings idle(0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(idle.stagePercentages().empty());
    EXPECT_EQ(idle.bottleneckStage(), "Model Compilation");
}

TEST(PipelineTimingsTest, JsonKeepsTheFieldNamesInOrder)
{
    const PipelineTimings timings(0.25, 0.5, 1, 2, 0.125, 0.0625);
    const nlohmann::ordered_json json = timings;
    std::vector<std::string> keys;
    for (const auto &item : json.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"modelCompilationSeconds", "audioLoadingSeconds", "segmentationSeconds",
                                              "embeddingExtractionSeconds", "speakerClusteringSeconds",
                                              "postProcessingSeconds", "totalInferenceSeconds",
                                              "totalProcessingSeconds"}));
    EXPECT_EQ(json.get<PipelineTimings>(), timings);

    nlohmann::ordered_json missing = json;
    missing.erase("segmentationSeconds");
    EXPECT_THROW(missing.get<PipelineTimings>(), nlohmann::json::exception);
}

TEST(ChunkEmbeddingTest, JsonRoundTrip)
{
    const ChunkEmbedding chunk{"2", 3, 1, 30.0, 40.0, {0.25f, -0.5f}, {0.125}};
    const nlohmann::ordered_json json = chunk;
    EXPECT_EQ(json.begin().key(), "speakerId");
    EXPECT_EQ(json.get<ChunkEmbedding>(), chunk);
}

TEST(TimedSpeakerSegmentTest, DurationAndFreshIds)
{
    const TimedSpeakerSegment first("1", {}, 3.0f, 4.5f, 0.9f);
    const TimedSpeakerSegment second("1", {}, 3.0f, 4.5f, 0.9f);
    EXPECT_EQ(first.durationSeconds(), 1.5f);
    EXPECT_NE(first.id, second.id);
}

} // namespace
