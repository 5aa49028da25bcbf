#include "Sonexa/Shared/Download/HubTestSupport.h"
#include "Sonexa/SonexaTestSupport.h"
#include "Support/FakeHub.h"

#include "Platform/Core/StopSignal.h"
#include "Sonexa/Diarizer/Core/DiarizerManager.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Sonexa/Shared/Download/DownloadError.h"
#include "Sonexa/Shared/Download/RetryPolicy.h"
#include "Support/CodedDiarizerAudio.h"
#include "Support/DiarizerTestModels.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;

namespace {

const std::string repo = "SonexaLabs/speaker-diarization-coreml";
const std::string segmentation = "pyannote_segmentation.mlmodelc";
const std::string embedding = "wespeaker_v2.mlmodelc";

// Both models speak: voice 3 alone in frames 0 to 99 of one chunk is found.
void expectModelsWork(const DiarizerModels &models)
{
    ASSERT_TRUE(models.segmentationModel);
    ASSERT_TRUE(models.embeddingModel);
    DiarizerManager diarizer;
    diarizer.initialize(models);
    CodedDiarizerAudio audio(160000);
    audio.speak(0, 0, 3, 0, 100);
    const auto result = diarizer.performCompleteDiarization(audio.samples());
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].speakerId, "1");
    EXPECT_EQ(result.segments[0].endTimeSeconds, CodedDiarizerAudio::frameTime(0, 100));
}

class DiarizerModelsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        environment.set("XDG_DATA_HOME", (support.path() / "data").string());
        environment.set("REGISTRY_URL", hub.baseURL());
    }

    // Serves both test models, or all but `leftOut`.
    void publish(const std::string &leftOut = "")
    {
        for (const auto &[path, content] : DiarizerTestModels::repositoryFiles(support.path() / "scratch")) {
            if (leftOut.empty() || !path.starts_with(leftOut + "/"))
                hub.addFile(repo, path, {content, "\"" + std::to_string(std::hash<std::string>{}(content)) + "\""});
        }
        hub.addFile(repo, "config.json", {"{}", "\"c\""});
    }

    fs::path cache() const { return support.path() / "data/Sonexa/Models/speaker-diarization"; }

    std::size_t listings() const { return hub.requestsTo(FakeHub::treePath(repo, "")).size(); }

    CleanHubEnvironment environment;
    TemporaryDirectory support;
    FakeHub hub;
    LogCapture log;
};

TEST_F(DiarizerModelsTest, AnEmptyCacheIsFilledFromTheHubAndThenServesTheNextCall)
{
    publish();
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), cache());
    const DiarizerModels models = DiarizerModels::download();
    expectModelsWork(models);
    EXPECT_GT(models.compilationDuration, 0.0);
    EXPECT_TRUE(fs::is_regular_file(cache() / segmentation / "weights.safetensors"));
    EXPECT_TRUE(fs::is_regular_file(cache() / embedding / "coremldata.bin"));
    const auto checking = log.starting("Checking for diarizer models...");
    ASSERT_EQ(checking.size(), 1u);
    EXPECT_EQ(checking[0].category, "DiarizerModels");
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Models not found in cache at " + cache().string()));

    const std::size_t sent = hub.log().size();
    log.clear();
    expectModelsWork(DiarizerModels::download());
    EXPECT_EQ(hub.log().size(), sent);
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Found speaker-diarization locally, no download needed"));
}

TEST_F(DiarizerModelsTest, AGivenFolderContributesItsParentAndProgressReachesTheCaller)
{
    publish();
    DiarizerModels::DownloadOptions options;
    options.to = support.path() / "elsewhere" / "anything";
    std::vector<double> fractions;
    std::mutex lock;
    options.progressHandler = [&](const DownloadProgress &progress) {
        std::lock_guard guard(lock);
        fractions.push_back(progress.fractionCompleted);
    };
    options.configuration = MLModelConfiguration{MLComputeUnits::cpuOnly, false};
    const DiarizerModels models = DiarizerModels::download(options);
    EXPECT_TRUE(fs::is_directory(support.path() / "elsewhere/speaker-diarization" / segmentation));
    EXPECT_FALSE(fs::exists(cache()));
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_TRUE(models.segmentationModel->configuration().allowLowPrecisionAccumulationOnGPU);
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.back(), 1.0);
}

TEST_F(DiarizerModelsTest, ATruncatedModelIsPurgedAndFetchedAgain)
{
    publish();
    DiarizerModels::download();
    const fs::path archive = cache() / embedding / "weights.safetensors";
    fs::resize_file(archive, fs::file_size(archive) / 2);
    log.clear();

    expectModelsWork(DiarizerModels::download());
    const auto failed = log.starting("First load failed: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, AppLogger::Level::warning);
    EXPECT_NE(failed[0].message.find(archive.parent_path().string()), std::string::npos);
    const auto lines = log.lines();
    const auto failedAt = std::find_if(lines.begin(), lines.end(),
                                       [](const auto &line) { return line.message.starts_with("First load failed: "); });
    ASSERT_NE(failedAt + 1, lines.end());
    EXPECT_EQ((failedAt + 1)->message, "Deleting cache and re-downloading\u2026");
    EXPECT_EQ(listings(), 2u);
}

TEST_F(DiarizerModelsTest, ACancelledLoadKeepsTheCache)
{
    publish();
    DiarizerModels::download();
    fs::remove_all(cache() / embedding);
    std::ofstream(cache() / "kept.txt") << "kept";
    StopSignal cancel;
    cancel.request();
    DiarizerModels::DownloadOptions options;
    options.context = DownloadContext{&cancel};
    try {
        DiarizerModels::download(options);
        FAIL() << "the load succeeded";
    } catch (const std::exception &error) {
        EXPECT_TRUE(RetryPolicy::isCancellation(error)) << error.what();
    }
    EXPECT_EQ(log.starting("Load cancelled; preserving model cache. ").size(), 1u);
    EXPECT_TRUE(log.starting("Deleting cache").empty());
    EXPECT_TRUE(fs::exists(cache() / "kept.txt"));
    EXPECT_TRUE(fs::is_regular_file(cache() / segmentation / "weights.safetensors"));
}

// The hub's listing without a model is asked for once more; nothing is
// purged for it, since no model's bytes were refused.
TEST_F(DiarizerModelsTest, ARepositoryWithoutOneModelFailsAfterAskingTheHubOnceMore)
{
    publish(embedding);
    try {
        DiarizerModels::download();
        FAIL() << "the load succeeded";
    } catch (const DownloadError &error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::modelNotFound);
        EXPECT_EQ(error.path(), embedding);
    }
    EXPECT_EQ(log.starting("First load failed: ").size(), 1u);
    EXPECT_EQ(log.starting("Asking the hub again").size(), 1u);
    EXPECT_TRUE(log.starting("Deleting cache").empty());
    EXPECT_EQ(listings(), 2u);
}

TEST(DiarizerModelsConfigurationTest, CIChoosesCPUAndNeuralEngineWhateverItsValue)
{
    ScopedEnvironment environment;
    for (const char *value : {"", "true"}) {
        environment.set("CI", value);
        EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    }
    environment.unset("CI");
    const MLModelConfiguration configuration = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, MLComputeUnits::all);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(DiarizerModels::requiredModelNames(), (std::set<std::string>{segmentation, embedding}));
}

TEST(DiarizerModelsConfigurationTest, LocalFoldersLoadWithoutTheCache)
{
    TemporaryDirectory folder;
    LogCapture log;
    DiarizerTestModels::writeModels(folder.path());
    const DiarizerModels models =
        DiarizerModels::load(folder.path() / segmentation, folder.path() / embedding, MLModelConfiguration{});
    expectModelsWork(models);
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Loading predownloaded models"));
    EXPECT_THROW(DiarizerModels::load(folder.path() / "missing.mlmodelc", folder.path() / embedding), MLModelError);
}

} // namespace
