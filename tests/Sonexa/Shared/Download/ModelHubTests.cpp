#include "HubTestSupport.h"
#include "Sonexa/SonexaTestSupport.h"
#include "Support/FakeHub.h"

#include "Platform/Core/FileIO.h"
#include "Platform/Core/PlatformError.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Services/DownloadRecord.h"
#include "Platform/ML/MLDictionaryFeatureProvider.h"
#include "Sonexa/ModelNames.h"
#include "Sonexa/Shared/Download/DownloadError.h"
#include "Sonexa/Shared/Download/FileDownloader.h"
#include "Sonexa/Shared/Download/ModelHub.h"
#include "Sonexa/Shared/Download/RetryPolicy.h"
#include "Sonexa/Shared/MLModelConfigurationUtils.h"
#include "Support/ConverterScripts.h"
#include "Support/MLModelWriter.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string repo = "SonexaLabs/speaker-diarization-coreml";
const std::string segmentation = ModelNames::Diarizer::segmentationFile;
const std::string embedding = ModelNames::Diarizer::embeddingFile;

// The files of a tiny compiled model that doubles (or triples) its input.
std::map<std::string, std::string> tinyModelFiles(int factor, const fs::path &scratch)
{
    MLModelWriter writer;
    writer.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                  "    return {'y': inputs['x'] * " + std::to_string(factor) + "}\n");
    writer.setDescription(MLModelDescription{{{"x", {"x", MLMultiArrayDataType::float32, {2}}}},
                                             {{"y", {"y", MLMultiArrayDataType::float32, {2}}}}});
    const fs::path folder = scratch / ("model" + std::to_string(factor) + ".mlmodelc");
    writer.saveCompiledModel(folder);
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(folder).generic_string()] = stringOf(FileIO::readFile(entry.path(), UINT64_MAX));
    }
    files["weights/weight.bin"] = std::string(3000, static_cast<char>(factor));
    return files;
}

float predictFirst(const MLModel &model, float value)
{
    MLMultiArray input({2}, MLMultiArrayDataType::float32);
    input.data<float>()[0] = value;
    input.data<float>()[1] = 0.0f;
    const auto output = model.prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(input)}}));
    return output->featureValue("y")->multiArrayValue()->data<float>()[0];
}

class ModelHubTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        environment.set("XDG_DATA_HOME", support.path().string());
        ModelRegistry::setBaseURL(hub.baseURL());
        const fs::path scratch = support.path() / "scratch";
        for (const auto &[model, factor] : {std::pair{segmentation, 2}, std::pair{embedding, 3}}) {
            for (const auto &[path, content] : tinyModelFiles(factor, scratch))
                hub.addFile(repo, model + "/" + path, {content, "\"" + path + std::to_string(factor) + "\""});
        }
        hub.addFile(repo, "config.json", {"{}", "\"c\""});
        hub.addFile(repo, "notes.txt", {"notes", "\"n\""});
        hub.addFile(repo, "README.md", {"readme", "\"r\""});
        hub.addFile(repo, "segmentation.mlpackage/Data/model.mlmodel", {"package", "\"p\""});
    }

    fs::path root() const { return MLModelConfigurationUtils::defaultModelsDirectory(); }
    fs::path repoFolder() const { return root() / "speaker-diarization"; }

    ModelHub::LoadedModels load(const DownloadContext &context = {}) { return load(ModelHub::LoadOptions{.context = context}); }
    ModelHub::LoadedModels load(ModelHub::LoadOptions options)
    {
        options.progressHandler = [this](const DownloadProgress &value) {
            std::lock_guard guard(m_lock);
            m_progress.push_back(value);
        };
        return ModelHub::loadModels(Repo::Case::diarizer, {segmentation, embedding}, root(), MLComputeUnits::all,
                                    options);
    }

    std::vector<DownloadProgress> takeProgress()
    {
        std::lock_guard guard(m_lock);
        return std::exchange(m_progress, {});
    }

    // The decoded paths of the file requests sent so far.
    std::set<std::string> filesRequested() const
    {
        std::set<std::string> paths;
        const std::string prefix = "/" + repo + "/resolve/main/";
        for (const auto &entry : hub.log()) {
            if (entry.path.starts_with(prefix))
                paths.insert(entry.path.substr(prefix.size()));
        }
        return paths;
    }

    void expectBothModelsWork(const ModelHub::LoadedModels &models)
    {
        ASSERT_EQ(models.size(), 2u);
        EXPECT_FLOAT_EQ(predictFirst(*models.at(segmentation), 1.5f), 3.0f);
        EXPECT_FLOAT_EQ(predictFirst(*models.at(embedding), 1.5f), 4.5f);
    }

    CleanHubEnvironment environment;
    TemporaryDirectory support;
    FakeHub hub;
    LogCapture log;

private:
    std::mutex m_lock;
    std::vector<DownloadProgress> m_progress;
};

TEST_F(ModelHubTest, FirstLoadFetchesTheModelFoldersAndTopLevelFilesThenTheCacheServes)
{
    expectBothModelsWork(load());

    std::set<std::string> expected{"config.json", "notes.txt"};
    for (const auto &model : {segmentation, embedding}) {
        for (const auto &path : {"coremldata.bin", "description.json", "weights.safetensors", "weights/weight.bin"})
            expected.insert(model + "/" + path);
    }
    EXPECT_EQ(filesRequested(), expected);
    EXPECT_TRUE(fs::is_regular_file(repoFolder() / embedding / "weights/weight.bin"));

    const auto progress = takeProgress();
    ASSERT_GE(progress.size(), 5u);
    EXPECT_EQ(progress.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
    const std::size_t compiling = progress.size() - 3;
    double last = 0.0;
    for (std::size_t i = 1; i < compiling; ++i) {
        EXPECT_EQ(progress[i].phase.kind, DownloadPhase::Kind::downloading);
        EXPECT_EQ(progress[i].phase.totalFiles, 10);
        EXPECT_GE(progress[i].fractionCompleted, last);
        EXPECT_LE(progress[i].fractionCompleted, 0.5);
        last = progress[i].fractionCompleted;
    }
    EXPECT_EQ(progress[compiling - 1], (DownloadProgress{0.5, DownloadPhase::downloading(10, 10)}));
    EXPECT_EQ(std::vector(progress.begin() + static_cast<std::ptrdiff_t>(compiling), progress.end()),
              (std::vector<DownloadProgress>{{0.5, DownloadPhase::compiling(segmentation)},
                                             {0.75, DownloadPhase::compiling(embedding)},
                                             {1.0, DownloadPhase::compiling("")}}));
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Models not found in cache at " + repoFolder().string()));
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Downloading speaker-diarization from HuggingFace..."));
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Found 10 files to download"));
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Downloaded 10/10 files"));
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Downloaded all required models for speaker-diarization"));
    EXPECT_EQ(log.starting("Compiled model " + segmentation + " in ").size(), 1u);
    EXPECT_EQ(log.starting("Compiled model ").front().category, "DownloadUtils");

    const std::size_t sent = hub.log().size();
    log.clear();
    expectBothModelsWork(load());
    EXPECT_EQ(hub.log().size(), sent);
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Found speaker-diarization locally, no download needed"));
    EXPECT_TRUE(log.starting("Host environment: ").empty());
    EXPECT_EQ(takeProgress(), (std::vector<DownloadProgress>{{0.5, DownloadPhase::downloading(0, 0)},
                                                              {0.5, DownloadPhase::compiling(segmentation)},
                                                              {0.75, DownloadPhase::compiling(embedding)},
                                                              {1.0, DownloadPhase::compiling("")}}));
}

TEST_F(ModelHubTest, BrokenCacheFailsTheFirstAttemptThenIsPurgedAndFetchedAgain)
{
    struct Case
    {
        std::function<void(const fs::path &)> breakCache;
        std::string failure;
    };
    const std::vector<Case> cases{
        {[](const fs::path &folder) { fs::remove(folder / embedding / "coremldata.bin"); },
         "Missing coremldata.bin in model: " + embedding},
        {[](const fs::path &folder) {
             fs::remove_all(folder / embedding);
             FileIO::writeFile(folder / embedding, bytesOf("not a folder"));
         },
         "Model path is not a directory: " + embedding},
    };
    load();
    for (const Case &broken : cases) {
        SCOPED_TRACE(broken.failure);
        broken.breakCache(repoFolder());
        FileIO::writeFile(repoFolder() / "stale.txt", bytesOf("left over"));
        log.clear();
        expectBothModelsWork(load());
        EXPECT_TRUE(log.has(AppLogger::Level::warning, "First load failed: " + broken.failure));
        EXPECT_TRUE(log.has(AppLogger::Level::info, "Deleting cache and re-downloading\u2026"));
        // What the download wrote was purged and fetched again; a file of the user's stays.
        EXPECT_TRUE(fs::exists(repoFolder() / "stale.txt"));
        EXPECT_TRUE(fs::exists(repoFolder() / segmentation / "coremldata.bin"));
    }
}

// Model folders the user placed (here compiled for another platform: whole
// folders with their marker, but no archive this runtime loads) are not the
// downloads' to purge: they are kept, the load fails at once naming the model,
// why and the convert command, and the hub hears nothing.
TEST_F(ModelHubTest, ModelsTheUserPlacedAreKeptAndNotFetchedAgain)
{
    for (const std::string &model : {segmentation, embedding}) {
        fs::create_directories(repoFolder() / model);
        FileIO::writeFile(repoFolder() / model / "coremldata.bin", bytesOf("compiled"));
        FileIO::writeFile(repoFolder() / model / "model.mil", bytesOf("program"));
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        log.clear();
        try {
            load(ModelHub::LoadOptions{.convertCommand = "scripts/convert-speaker-models"});
            ADD_FAILURE() << "the load succeeded";
        } catch (const MLModelError &error) {
            const std::string text = error.what();
            EXPECT_TRUE(text.starts_with(segmentation + " in " + repoFolder().string() + " does not load: ")) << text;
            EXPECT_TRUE(text.ends_with("Lumora did not download it, so the folder is kept as it is; convert the models "
                                       "again with scripts/convert-speaker-models."))
                << text;
            EXPECT_EQ(log.starting(text).size(), 1u);
        }
        EXPECT_TRUE(log.starting("Deleting cache").empty());
        EXPECT_TRUE(fs::is_regular_file(repoFolder() / segmentation / "model.mil"));
    }
    EXPECT_TRUE(hub.log().empty());
}

TEST_F(ModelHubTest, AModelLeftOutOfTheListingEndsInModelNotFoundAfterTheSecondAttempt)
{
    hub.script(FakeHub::treePath(repo, ""),
               std::vector<FakeHub::Answer>(2, FakeHub::Answer{200, R"([{"type":"file","path":"config.json","size":2},)"
                                                                    R"({"type":"directory","path":")" + segmentation + R"("}])"}));
    try {
        load();
        FAIL() << "the load succeeded";
    } catch (const DownloadError &error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::modelNotFound);
        EXPECT_EQ(error.path(), embedding);
        EXPECT_EQ(knownCauseOf(error), FailureCause::content);
    }
    EXPECT_EQ(log.starting("First load failed: ").size(), 1u);
    EXPECT_EQ(log.starting("Downloading speaker-diarization").size(), 2u);
}

// A hub that fails its listing says so in the load's error, not as a listing it could not read.
TEST_F(ModelHubTest, AListingAnsweredWithAServerErrorIsSaidAsThat)
{
    hub.script(FakeHub::treePath(repo, ""), std::vector<FakeHub::Answer>(2, FakeHub::Answer{500, R"({"error":"internal"})"}));
    try {
        load();
        FAIL() << "the load succeeded";
    } catch (const DownloadError &error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::listingAnswered);
        EXPECT_EQ(error.statusCode(), 500);
        EXPECT_EQ(std::string(error.what()), "The model hub answered 500 while listing files");
        EXPECT_EQ(knownCauseOf(error), FailureCause::remote);
    }
    EXPECT_TRUE(filesRequested().empty());
    EXPECT_FALSE(fs::exists(repoFolder() / segmentation));
}

TEST_F(ModelHubTest, OfflineWithAnEmptyCacheNamesBothModelsAndSendsNothing)
{
    ModelHub::setOfflineMode(true);
    try {
        load();
        FAIL() << "the load succeeded";
    } catch (const DownloadError &error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::modelMissing);
        EXPECT_EQ(error.missing(), (std::vector<std::string>{segmentation, embedding}));
        EXPECT_EQ(knownCauseOf(error), FailureCause::content);
    }
    EXPECT_TRUE(hub.log().empty());
    EXPECT_TRUE(log.has(AppLogger::Level::error, "Offline mode: required models missing at " + repoFolder().string()
                                                     + ": [\"" + segmentation + "\", \"" + embedding + "\"]"));
    EXPECT_EQ(log.starting("Offline mode: load failed and re-download blocked. ").size(), 1u);
}

TEST_F(ModelHubTest, CancelledLoadKeepsItsFilesAndTheNextLoadResumes)
{
    const std::string big(4 * 1024 * 1024, 'w');
    // Listed before every file of the embedding model, whose absence sends the next load to the hub.
    const std::string path = segmentation + "/weights/large.bin";
    FakeHub::File file{big, "\"big\""};
    file.pace = std::chrono::milliseconds(10);
    hub.addFile(repo, path, file);
    StopSignal cancel;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            load(DownloadContext{&cancel});
        } catch (...) {
            failure = std::current_exception();
        }
    });
    const fs::path partial = repoFolder() / (path + ".partial");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(partial) && fs::file_size(partial) >= 64 * 1024; }));
    cancel.request();
    worker.join();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(RetryPolicy::isCancellation(failure));
    EXPECT_EQ(log.starting("Load cancelled; preserving model cache. ").size(), 1u);
    EXPECT_TRUE(fs::exists(repoFolder() / segmentation / "weights.safetensors"));
    EXPECT_FALSE(fs::exists(repoFolder() / embedding));
    const auto kept = fs::file_size(partial);

    hub.setPace(repo, path, std::chrono::milliseconds(0));
    load();
    const auto requests = hub.requestsTo(FakeHub::filePath(repo, path));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(stringOf(FileIO::readFile(repoFolder() / path, UINT64_MAX)), big);
    EXPECT_EQ(hub.requestsTo(FakeHub::filePath(repo, segmentation + "/weights.safetensors")).size(), 1u);
}

// Which file is at `path` now: its inode, 0 when nothing is there.
ino_t inodeOf(const fs::path &path)
{
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A load that meets a look or read that failed before any model was read
// (here the memory figure, whose file answers EIO) keeps the downloaded
// models as they are, fetches nothing again and says no purge; the next load
// uses them.
TEST_F(ModelHubTest, ALoadWhoseReadFailsKeepsTheDownloadedModelsAndAsksTheHubNothing)
{
    load();
    const fs::path weights = repoFolder() / embedding / "weights/weight.bin";
    const ino_t downloaded = inodeOf(weights);
    ASSERT_NE(downloaded, 0u);
    const std::size_t sent = hub.log().size();
    log.clear();

    ModelHub::LoadOptions failing;
    failing.memoryBudget = []() -> MemoryBudget {
        FileIO::readFile("/proc/self/mem", 4096);
        return {};
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            load(failing);
            ADD_FAILURE() << "the load succeeded";
        } catch (const std::exception &error) {
            EXPECT_EQ(knownCauseOf(error), FailureCause::system) << error.what();
        }
    }
    EXPECT_EQ(hub.log().size(), sent);
    EXPECT_EQ(inodeOf(weights), downloaded);
    EXPECT_TRUE(log.starting("Deleting cache").empty());
    EXPECT_TRUE(log.starting("First load failed").empty());

    expectBothModelsWork(load());
    EXPECT_EQ(hub.log().size(), sent);
}

// A download whose partial file or its validator cannot be read now (its
// permission taken away) fails for a cause of the moment and keeps both as
// they are; once they can be read, the next download resumes after the bytes
// kept.
TEST_F(ModelHubTest, ADownloadWhoseSideFileCannotBeReadNowKeepsItAndResumesAfter)
{
    const std::string path = embedding + "/weights/weight.bin";
    const std::string content(3000, static_cast<char>(3));
    const fs::path partial = repoFolder() / (path + ".partial");
    const fs::path validator = partial.string() + ".etag";
    for (const fs::path &unreadable : {partial, validator}) {
        SCOPED_TRACE(unreadable.filename().string());
        fs::remove_all(repoFolder());
        fs::create_directories(partial.parent_path());
        FileIO::writeFile(partial, bytesOf(content.substr(0, 1000)));
        FileIO::writeFile(validator, bytesOf("\"weights/weight.bin3\""));
        const std::size_t sent = hub.requestsTo(FakeHub::filePath(repo, path)).size();

        std::exception_ptr failure;
        {
            UnreadableFolder held(unreadable);
            ASSERT_TRUE(held.isHeld()) << held.why();
            try {
                ModelHub::download(Repo::Case::diarizer, root());
            } catch (...) {
                failure = std::current_exception();
            }
        }
        ASSERT_TRUE(failure) << "the download succeeded";
        EXPECT_EQ(knownCauseOf(failure), FailureCause::system);
        EXPECT_EQ(stringOf(FileIO::readFile(partial, UINT64_MAX)), content.substr(0, 1000));
        EXPECT_EQ(stringOf(FileIO::readFile(validator, UINT64_MAX)), "\"weights/weight.bin3\"");
        EXPECT_EQ(hub.requestsTo(FakeHub::filePath(repo, path)).size(), sent);

        ModelHub::download(Repo::Case::diarizer, root());
        const auto requests = hub.requestsTo(FakeHub::filePath(repo, path));
        ASSERT_EQ(requests.size(), sent + 1);
        EXPECT_EQ(requests.back().header("Range"), "bytes=1000-");
        EXPECT_EQ(stringOf(FileIO::readFile(repoFolder() / path, UINT64_MAX)), content);
    }
}

// A download record that cannot be read now is not taken for none: the
// download waits for it, and writes over none of its notes.
TEST_F(ModelHubTest, ADownloadRecordThatCannotBeReadNowIsNeitherIgnoredNorWrittenOver)
{
    load();
    const fs::path record = repoFolder() / DownloadRecord::fileName;
    const std::string notes = stringOf(FileIO::readFile(record, UINT64_MAX));
    const std::size_t written = DownloadRecord(repoFolder(), DownloadRecord::Keeping::inFolder).writtenCount();
    ASSERT_EQ(written, 10u);
    fs::remove(repoFolder() / embedding / "weights/weight.bin");
    log.clear();

    std::exception_ptr failure;
    {
        UnreadableFolder held(record);
        ASSERT_TRUE(held.isHeld()) << held.why();
        try {
            ModelHub::download(Repo::Case::diarizer, root());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    ASSERT_TRUE(failure) << "the download succeeded";
    EXPECT_EQ(knownCauseOf(failure), FailureCause::system);
    EXPECT_EQ(stringOf(FileIO::readFile(record, UINT64_MAX)), notes);
    EXPECT_EQ(hub.requestsTo(FakeHub::filePath(repo, embedding + "/weights/weight.bin")).size(), 1u);

    ModelHub::download(Repo::Case::diarizer, root());
    EXPECT_EQ(DownloadRecord(repoFolder(), DownloadRecord::Keeping::inFolder).writtenCount(), written);
}

TEST_F(ModelHubTest, ALinkInTheCacheCannotLeadAListedFileOutsideTheRepositoryFolder)
{
    // The segmentation model's "weights" folder is the user's link to a folder elsewhere.
    const fs::path outside = support.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(repoFolder() / segmentation);
    fs::create_directory_symlink(outside, repoFolder() / segmentation / "weights");
    const std::string linked = segmentation + "/weights/weight.bin";

    try {
        load();
        FAIL() << "the load succeeded";
    } catch (const PlatformError &error) {
        EXPECT_EQ(std::string(error.what()), "Refusing to write outside the repository folder: " + linked);
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(log.has(AppLogger::Level::warning,
                        "First load failed: Refusing to write outside the repository folder: " + linked));
    // Refused before any request, both times; the link stays, and nothing the downloads wrote does.
    EXPECT_TRUE(hub.requestsTo(FakeHub::filePath(repo, linked)).empty());
    EXPECT_TRUE(fs::is_symlink(repoFolder() / segmentation / "weights"));
    EXPECT_FALSE(fs::exists(repoFolder() / embedding));
    EXPECT_FALSE(fs::exists(repoFolder() / "config.json"));
}

// A speaker model's folder put in the cache as a link to a copy outside is
// never followed: the load refuses it saying that it is a link and what
// mends that (not converting again), nothing outside is read, and the link
// stays as the user left it.
TEST_F(ModelHubTest, ASpeakerModelFolderThatIsALinkIsNeverReadOutside)
{
    expectBothModelsWork(load());
    const fs::path outside = support.path() / "outside";
    fs::create_directories(outside);
    fs::copy(repoFolder() / embedding, outside / embedding, fs::copy_options::recursive);
    fs::remove_all(repoFolder() / embedding);
    fs::create_directory_symlink(outside / embedding, repoFolder() / embedding);
    ReadWatch watch(outside);
    try {
        load(ModelHub::LoadOptions{.convertCommand = "scripts/convert-speaker-models"});
        ADD_FAILURE() << "the load succeeded";
    } catch (const std::exception &error) {
        const std::string text = error.what();
        EXPECT_NE(text.find(embedding + " is a link, not a folder"), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("; Lumora never reads a model through a link: put the folder it leads to in its place."))
            << text;
    }
    EXPECT_EQ(watch.reads(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_symlink(repoFolder() / embedding));
    EXPECT_TRUE(fs::exists(outside / embedding / "coremldata.bin"));
}

TEST_F(ModelHubTest, SubdirectoryDownloadFetchesThatFolderIntoItsListedPaths)
{
    const fs::path target = support.path() / "target";
    std::vector<DownloadProgress> progress;
    ModelHub::SubdirectoryOptions options;
    options.progressHandler = [&](const DownloadProgress &value) { progress.push_back(value); };
    options.shouldSkip = [](const std::string &path) { return path.ends_with("/weights.safetensors"); };
    ModelHub::download(Repo::Case::diarizer, embedding, target, options);

    EXPECT_EQ(filesRequested(), (std::set<std::string>{embedding + "/coremldata.bin", embedding + "/description.json",
                                                        embedding + "/weights/weight.bin"}));
    EXPECT_TRUE(fs::is_regular_file(target / embedding / "coremldata.bin"));
    EXPECT_EQ(stringOf(FileIO::readFile(target / embedding / "weights/weight.bin", UINT64_MAX)), std::string(3000, '\3'));
    EXPECT_FALSE(fs::exists(target / embedding / "weights.safetensors"));
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[0], (DownloadProgress{0.0, DownloadPhase::listing()}));
    EXPECT_EQ(progress[1], (DownloadProgress{0.0, DownloadPhase::downloading(0, 3)}));
    EXPECT_EQ(progress.back(), (DownloadProgress{1.0, DownloadPhase::downloading(3, 3)}));
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Found 3 files in " + embedding));
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Downloaded 3/3 " + embedding + " files"));
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Downloaded " + embedding + " from speaker-diarization"));

    // Files already there are kept: only the listing goes out again.
    const std::size_t files = filesRequested().size();
    log.clear();
    ModelHub::download(Repo::Case::diarizer, embedding, target, options);
    EXPECT_EQ(filesRequested().size(), files);
    EXPECT_TRUE(log.starting("Downloaded 3/3").empty());

    ModelHub::setOfflineMode(true);
    const std::size_t sent = hub.log().size();
    try {
        ModelHub::download(Repo::Case::diarizer, embedding, target);
        FAIL() << "the download ran offline";
    } catch (const DownloadError &error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
        EXPECT_EQ(error.operation(), "download(speaker-diarization/" + embedding + ")");
    }
    EXPECT_EQ(hub.log().size(), sent);
}

TEST_F(ModelHubTest, FetchFileRetriesTransientFailuresAndFetchWithAuthSendsOnce)
{
    environment.set("HF_TOKEN", "secret");
    const std::string config = FakeHub::filePath(repo, "config.json");
    const std::string url = hub.baseURL() + config;

    hub.script(config, {FakeHub::Answer{503, "{}"}});
    EXPECT_EQ(ModelHub::fetchFile(url, "config.json", FileDownloader::Retries{2, 0.0}), "{}");
    ASSERT_EQ(hub.requestsTo(config).size(), 2u);
    for (const auto &request : hub.requestsTo(config))
        EXPECT_EQ(request.header("Authorization"), "Bearer secret");

    hub.script(config, {FakeHub::Answer{503, "busy"}});
    const HttpClient::Response answer = ModelHub::fetchWithAuth(url);
    EXPECT_EQ(answer.statusCode, 503);
    EXPECT_EQ(answer.body, "busy");
    EXPECT_EQ(ModelHub::fetchWithAuth(url).body, "{}");
    EXPECT_EQ(hub.requestsTo(config).size(), 4u);
    EXPECT_EQ(hub.requestsTo(config).back().header("Authorization"), "Bearer secret");

    ModelHub::setOfflineMode(true);
    const auto operationOf = [](const std::function<void()> &call) {
        try {
            call();
        } catch (const DownloadError &error) {
            return error.kind() == DownloadError::Kind::networkDisabled ? error.operation() : "other error";
        }
        return std::string("no error");
    };
    EXPECT_EQ(operationOf([&] { ModelHub::fetchFile(url, "config.json"); }), "fetchFile(config.json)");
    EXPECT_EQ(operationOf([&] { ModelHub::fetchWithAuth(url); }), "fetchWithAuth(" + url + ")");
    EXPECT_EQ(hub.requestsTo(config).size(), 4u);
}

TEST_F(ModelHubTest, ClearingCachesRemovesTheirFoldersOnly)
{
    const fs::path home = support.path() / "home";
    environment.set("HOME", home.string());
    for (const fs::path &file : {repoFolder() / "a.txt", root() / "other" / "b.txt", home / ".cache/sonexa/c.txt",
                                 home / ".cache/kept.txt"}) {
        fs::create_directories(file.parent_path());
        FileIO::writeFile(file, bytesOf("x"));
    }

    ModelHub::clearCache(Repo::Case::diarizer, root());
    EXPECT_FALSE(fs::exists(repoFolder()));
    EXPECT_TRUE(fs::exists(root() / "other" / "b.txt"));
    ModelHub::clearCache(Repo::Case::diarizer, root()); // nothing left to remove: no error

    ModelHub::clearAllCaches();
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_FALSE(fs::exists(home / ".cache/sonexa"));
    EXPECT_TRUE(fs::exists(home / ".cache/kept.txt"));
    EXPECT_TRUE(fs::exists(root().parent_path())); // "Sonexa" itself stays
    EXPECT_TRUE(log.has(AppLogger::Level::info, "All model caches cleared"));
}

TEST(MLModelConfigurationUtilsTest, DefaultConfigurationAllowsLowPrecisionWithTheGivenUnits)
{
    for (const auto units : {MLComputeUnits::all, MLComputeUnits::cpuAndNeuralEngine}) {
        const MLModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(units);
        EXPECT_EQ(configuration.computeUnits, units);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
}

} // namespace

// Speaker models whose folders hold archives that carry code, as a hub may
// serve them, are downloaded but never run: each load fails saying they must
// be converted, what the download wrote goes again, and the file the code
// aims at stays as it was.
TEST(ModelHubFormerFormTest, ArchivesThatCarryCodeAreNeverRunAndNotKept)
{
    if (!pythonImports("torch"))
        GTEST_SKIP() << "Python's torch is missing (scripts/convert-speaker-models --setup installs it)";
    TemporaryDirectory support;
    const fs::path target = support.path() / "bashrc";
    const std::string original = "echo the user's own start-up file\n";
    FileIO::writeFile(target, bytesOf(original));
    const fs::path archive = support.path() / "hostile.pt";
    writeHostileModelArchive(archive, target);
    FakeHub hub;
    for (const std::string &model : {segmentation, embedding}) {
        hub.addFile(repo, model + "/coremldata.bin", {"torchscript", "\"m\""});
        hub.addFile(repo, model + "/model.pt", {stringOf(FileIO::readFile(archive, UINT64_MAX)), "\"a\""});
    }
    ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", support.path().string());
    ModelRegistry::setBaseURL(hub.baseURL());
    const fs::path root = MLModelConfigurationUtils::defaultModelsDirectory();

    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            ModelHub::loadModels(Repo::Case::diarizer, {segmentation, embedding}, root, MLComputeUnits::all, {});
            FAIL() << "loaded";
        } catch (const MLModelError &failure) {
            EXPECT_EQ(failure.kind(), MLModelError::Kind::formerForm) << failure.what();
        }
    }
    EXPECT_FALSE(fs::exists(root / "speaker-diarization"));
    // Fetched once per load: a load that fails on what it downloaded does not fetch it a second time.
    const std::vector<FakeHub::Logged> requests = hub.log();
    const auto fetched = std::count_if(requests.begin(), requests.end(), [](const FakeHub::Logged &request) {
        return request.path.ends_with("/model.pt");
    });
    EXPECT_EQ(fetched, 4);
    EXPECT_EQ(stringOf(FileIO::readFile(target, UINT64_MAX)), original);
}
