#include "CatalogueScan.h"
#include "SpeechModelTestSupport.h"

#include "OCR/ModelManager.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/ConverterCommand.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/RetryPause.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Services/DownloadRecord.h"
#include "Support/DescriptorsTaken.h"
#include "Support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

class ModelManagerTest : public ::testing::Test
{
protected:
    fs::path models() const { return ModelManager::modelsDirectory(m_root.path()); }

    // A speech model that loads, written to "source" and served as each of the models `ids`.
    fs::path serveSpeechModel(FakeHub &hub, std::initializer_list<const char *> ids)
    {
        const fs::path source = m_root.path() / "source";
        writeSpeechModel(source);
        for (const char *id : ids)
            serveFolder(hub, source, std::string(id) + "/");
        return source;
    }

    // A speech model's folder whose encoder's weights are cut short: it does not load.
    fs::path writeCutShortModel(const std::string &id)
    {
        const fs::path folder = models() / id;
        writeSpeechModel(folder);
        const fs::path weights = folder / "AudioEncoder.mlmodelc" / "weights.safetensors";
        fs::resize_file(weights, fs::file_size(weights) - 64);
        return folder;
    }

    void makeModelFolder(const std::string &id, bool withConfig = true)
    {
        if (withConfig)
            writeSpeechModelFiles(models() / id);
        else
            fs::create_directories(models() / id);
    }

    std::optional<TranscriptionEngineError> download(ModelManager &manager, const std::string &id)
    {
        bool done = false;
        std::optional<TranscriptionEngineError> result;
        manager.downloadModel(id, [&](std::optional<TranscriptionEngineError> error) {
            result = error;
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done; }, std::chrono::seconds(60)));
        return result;
    }

    TestApplication m_app;
    TemporaryDirectory m_root;
    UserDefaults m_defaults{(m_root.path() / "defaults.ini").string()};
};

std::string description(const std::optional<TranscriptionEngineError> &error)
{
    return error ? error->localizedDescription() : "no error";
}

// A download that waits until the test lets it finish, then hands back `result`.
struct HeldDownload
{
    fs::path operator()(const std::string &, const fs::path &, const std::string &, const std::function<void(const Progress &)> &,
                        const StopSignal &)
    {
        std::unique_lock lock(state->mutex);
        state->started = true;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->released; });
        return state->result;
    }
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool released = false;
        fs::path result;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

} // namespace

TEST_F(ModelManagerTest, SelectionComesFromTheDefaultsAndStaysInTheCatalogue)
{
    const struct
    {
        std::optional<std::string> stored;
        std::string selected;
    } cases[] = {{"openai_whisper-small.en", "openai_whisper-small.en"}, {"tiny", "openai_whisper-base.en"},
                 {std::nullopt, "openai_whisper-base.en"}};
    for (const auto &test : cases) {
        if (test.stored)
            m_defaults.set(ModelManager::selectedModelKey, *test.stored);
        else
            m_defaults.remove(ModelManager::selectedModelKey);
        ModelManager manager(m_root.path(), m_defaults);
        EXPECT_EQ(manager.selectedModelId(), test.selected);
        EXPECT_EQ(manager.selectedModel().id, test.selected);
        // The initial value is never written back.
        EXPECT_EQ(m_defaults.string(ModelManager::selectedModelKey), test.stored);
    }
    ModelManager manager(m_root.path(), m_defaults);
    manager.setSelectedModelId("openai_whisper-medium.en");
    EXPECT_EQ(m_defaults.string(ModelManager::selectedModelKey), "openai_whisper-medium.en");
    const std::vector<std::string> ids{"openai_whisper-base.en", "openai_whisper-small.en", "openai_whisper-medium.en",
                                       "openai_whisper-large-v3"};
    ASSERT_EQ(ModelManager::availableModels().size(), 4u);
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(ModelManager::availableModels()[i].id, ids[i]);
    EXPECT_EQ(ModelManager::availableModels()[3], (WhisperModel{"openai_whisper-large-v3", "Super", 3'100'000'000, false, false}));
}

TEST_F(ModelManagerTest, OnlyAFolderThatLoadsCountsAsInstalled)
{
    using State = ModelManager::FolderState;
    writeSpeechModel(models() / "openai_whisper-base.en");
    writeOtherFormatSpeechModel(models() / "openai_whisper-small.en");
    makeModelFolder("openai_whisper-medium.en", false);
    std::ofstream(models() / "openai_whisper-medium.en" / "config.json") << "{}";
    std::ofstream(models() / "stray.txt") << "x";
    ModelManager manager(m_root.path(), m_defaults);
    ASSERT_TRUE(waitForScan(manager));
    EXPECT_EQ(manager.downloadedModelIds(), std::set<std::string>{"openai_whisper-base.en"});
    const std::pair<const char *, State> cases[] = {{"openai_whisper-base.en", State::installed},
                                                    {"openai_whisper-small.en", State::otherFormat},
                                                    {"openai_whisper-medium.en", State::incomplete},
                                                    {"openai_whisper-large-v3", State::missing}};
    for (const auto &[id, state] : cases)
        EXPECT_EQ(manager.folderState(id), state) << id;
    EXPECT_EQ(manager.modelPath("openai_whisper-small.en"), models() / "openai_whisper-small.en");
    EXPECT_EQ(manager.modelPath("openai_whisper-large-v3"), std::nullopt);
    EXPECT_EQ(manager.modelDiskUsage("openai_whisper-medium.en"), 2);

    // Copied in part or cut short: weights without their end, a configuration that stops midway.
    writeSpeechModel(m_root.path() / "cut-archive");
    const fs::path decoder = m_root.path() / "cut-archive" / "TextDecoder.mlmodelc" / "weights.safetensors";
    fs::resize_file(decoder, fs::file_size(decoder) / 2);
    writeSpeechModel(m_root.path() / "cut-config");
    fs::resize_file(m_root.path() / "cut-config" / "config.json", 5);
    EXPECT_EQ(ModelManager::inspectFolder(m_root.path() / "cut-archive"), State::incomplete);
    EXPECT_EQ(ModelManager::inspectFolder(m_root.path() / "cut-config"), State::incomplete);

    // Archives that carry their own program, even beside whole weights elsewhere, are the former form.
    writeSpeechModel(m_root.path() / "former");
    const fs::path encoder = m_root.path() / "former" / "AudioEncoder.mlmodelc";
    fs::remove(encoder / "weights.safetensors");
    std::ofstream(encoder / "model.pt") << "an archive";
    EXPECT_EQ(ModelManager::inspectFolder(m_root.path() / "former"), State::formerForm);
}

// The log lines of the catalogue ("ModelManager: ...") while it lives.
class CatalogueLog
{
public:
    CatalogueLog()
    {
        Console::setLogSink([this](const std::string &line) {
            if (line.starts_with("ModelManager: "))
                m_lines.push_back(line);
        });
    }
    ~CatalogueLog() { Console::setLogSink(nullptr); }
    const std::vector<std::string> &lines() const { return m_lines; }

private:
    std::vector<std::string> m_lines;
};

// A catalogue model's folder that does not load is said once in the log, with
// why and with the converter's command that writes over that folder; looking
// again (as the waiting queue does every few seconds) says nothing more.
TEST_F(ModelManagerTest, AFolderThatDoesNotLoadIsSaidOnceWithACommandThatReplacesIt)
{
    const std::string base = "openai_whisper-base.en";
    const fs::path folder = writeCutShortModel(base);
    // The former form, of a catalogue model and of a folder of the user's own naming.
    writeSpeechModel(models() / "openai_whisper-small.en");
    fs::remove(models() / "openai_whisper-small.en" / "TextDecoder.mlmodelc" / "weights.safetensors");
    std::ofstream(models() / "openai_whisper-small.en" / "TextDecoder.mlmodelc" / "model.pt") << "an archive";
    fs::create_directories(models() / "mine" / "AudioEncoder.mlmodelc");
    std::ofstream(models() / "mine" / "AudioEncoder.mlmodelc" / "model.pt") << "an archive";

    CatalogueLog log;
    ModelManager manager(m_root.path(), m_defaults);
    ASSERT_TRUE(waitForScan(manager));
    EXPECT_EQ(manager.folderState(base), ModelManager::FolderState::incomplete);
    const std::optional<std::string> problem = manager.folderProblem(base);
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("AudioEncoder.mlmodelc"), std::string::npos) << *problem;
    EXPECT_EQ(problem->find('\n'), std::string::npos);

    // The models folder is not the converter's default place here: the command names it.
    const std::string modelsDir = " --models-dir " + models().string();
    // The converter by its full path, as the Settings row gives it: the command
    // works pasted into any shell.
    const std::string converter = ConverterCommand::script(ConverterCommand::Converter::speechModel);
    ASSERT_TRUE(converter.starts_with('/') && fs::is_regular_file(converter)) << converter;
    EXPECT_EQ(manager.converterCommand(base), converter + " base.en.pt gpt2.tiktoken" + modelsDir + " --replace");
    EXPECT_EQ(manager.converterCommand("openai_whisper-large-v3"),
              converter + " large-v3.pt multilingual.tiktoken" + modelsDir);
    const std::string suffix = " (Settings > Audio shows the command)";
    const std::vector<std::string> expected{
        "ModelManager: " + (models() / "mine").string() +
            " holds a speech model in a former format, which carries code, so it is not loaded: convert its checkpoint "
            "again with " + converter + " CHECKPOINT VOCABULARY --output " + (models() / "mine").string() +
            " --replace" + suffix,
        "ModelManager: " + folder.string() + " does not load (" + *problem +
            "): convert its checkpoint again with " + converter + " base.en.pt gpt2.tiktoken" + modelsDir +
            " --replace" + suffix,
        "ModelManager: " + (models() / "openai_whisper-small.en").string() +
            " holds a speech model in a former format, which carries code, so it is not loaded: convert its checkpoint "
            "again with " + converter + " small.en.pt gpt2.tiktoken" + modelsDir + " --replace" + suffix,
    };
    EXPECT_EQ(log.lines(), expected);
    for (int look = 0; look < 3; ++look)
        ASSERT_TRUE(waitForScan(manager));
    EXPECT_EQ(log.lines(), expected);

    // Mended, then damaged in another way: said again, with the new reason.
    fs::remove_all(folder);
    writeSpeechModel(folder);
    ASSERT_TRUE(waitForScan(manager));
    EXPECT_TRUE(manager.isModelDownloaded(base));
    EXPECT_FALSE(manager.folderProblem(base));
    fs::remove(folder / "config.json");
    ASSERT_TRUE(waitForScan(manager));
    ASSERT_EQ(log.lines().size(), expected.size() + 1);
    EXPECT_TRUE(log.lines().back().starts_with("ModelManager: " + folder.string() + " does not load (config.json is missing): "))
        << log.lines().back();

    // A data root the environment names is not the one a shell without that
    // environment would use, so the command still names the folder.
    const ScopedEnvironment dataRoot("LUMORA_DATA_DIR", m_root.path().string());
    EXPECT_EQ(manager.converterCommand(base), converter + " base.en.pt gpt2.tiktoken" + modelsDir + " --replace");
}

// The hub's listing judged by the rule of the folders: what a download would bring.
TEST_F(ModelManagerTest, AListingIsJudgedLikeTheFolderItWouldBring)
{
    using State = ModelManager::FolderState;
    enum class Form { data, otherFormat, formerForm };
    const auto model = [](const std::string &folder, Form form, bool config = true) {
        std::vector<std::string> paths;
        if (config)
            paths.push_back(folder + "/config.json");
        for (const char *name : {"MelSpectrogram", "AudioEncoder", "TextDecoder"}) {
            const std::string compiled = folder + "/" + name + ".mlmodelc/";
            paths.push_back(compiled + "coremldata.bin");
            if (form == Form::data) {
                paths.push_back(compiled + "description.json");
                paths.push_back(compiled + "weights.safetensors");
            }
            if (form == Form::formerForm)
                paths.push_back(compiled + "model.pt");
        }
        return paths;
    };
    const auto joined = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string id = "openai_whisper-base.en";
    const struct
    {
        const char *name;
        std::vector<std::string> paths;
        State state;
    } cases[] = {
        {"loads here", model(id, Form::data), State::installed},
        {"under a longer folder name", model("distil-" + id, Form::data), State::installed},
        {"the hub's own format", model(id, Form::otherFormat), State::otherFormat},
        {"archives that carry code", model(id, Form::formerForm), State::formerForm},
        {"without its configuration", model(id, Form::data, false), State::incomplete},
        {"nothing listed", {}, State::missing},
        {"only another model", model("openai_whisper-small.en", Form::data), State::missing},
        {"two folders for the id", joined(model(id, Form::data), model("x-" + id, Form::data)), State::missing},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ModelManager::inspectListing(id, c.paths), c.state) << c.name;
}

TEST_F(ModelManagerTest, FoldersAddedReplacedOrRemovedWhileRunningAreSeen)
{
    ModelManager manager(m_root.path(), m_defaults);
    ASSERT_TRUE(waitForScan(manager));
    const std::string base = "openai_whisper-base.en", small = "openai_whisper-small.en";
    const std::string before = manager.folderIdentity(base);

    // Moved into place whole, as the converter does.
    writeSpeechModel(m_root.path() / "converted");
    fs::rename(m_root.path() / "converted", models() / base);
    EXPECT_TRUE(waitUntil([&] { return manager.isModelDownloaded(base); }, std::chrono::seconds(5)));
    const std::string installed = manager.folderIdentity(base);
    EXPECT_NE(installed, before);

    // Copied in file by file: counted once the last model file is there.
    writeSpeechModel(m_root.path() / "copy");
    fs::copy(m_root.path() / "copy", models() / small, fs::copy_options::recursive);
    EXPECT_TRUE(waitUntil([&] { return manager.isModelDownloaded(small); }, std::chrono::seconds(5)));

    // Replaced by a folder of another format, then removed.
    fs::remove_all(models() / base);
    writeOtherFormatSpeechModel(models() / base);
    EXPECT_TRUE(waitUntil([&] { return manager.folderState(base) == ModelManager::FolderState::otherFormat; },
                          std::chrono::seconds(5)));
    EXPECT_FALSE(manager.isModelDownloaded(base));
    EXPECT_NE(manager.folderIdentity(base), installed);
    // A scan that meets the folder half removed finds it incomplete; the
    // next one finds it gone.
    fs::remove_all(models() / small);
    EXPECT_TRUE(waitUntil([&] { return manager.folderState(small) == ModelManager::FolderState::missing; },
                          std::chrono::seconds(5)));
    EXPECT_FALSE(manager.isModelDownloaded(small));
}

TEST_F(ModelManagerTest, ADownloadThatDoesNotLoadIsRemovedAndSaysWhy)
{
    FakeHub hub;
    const ScopedEnvironment environment("REGISTRY_URL", hub.baseURL());
    const auto writeConfigOnly = [](const fs::path &folder) {
        fs::create_directories(folder);
        std::ofstream(folder / "config.json") << "{}";
    };
    // What the hub holds for the model, and whether an earlier download of Lumora's was there before.
    const struct
    {
        std::string id;
        std::function<void(const fs::path &)> hubFolder;
        bool earlierDownload;
        std::string reason;
    } cases[] = {
        {"openai_whisper-base.en", writeOtherFormatSpeechModel, false, ModelManager::removedOtherFormatReason()},
        {"openai_whisper-small.en", writeConfigOnly, true, ModelManager::removedIncompleteReason},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.id);
        test.hubFolder(m_root.path() / "hub" / test.id);
        serveFolder(hub, m_root.path() / "hub" / test.id, test.id + "/");
        if (test.earlierDownload) {
            writeOtherFormatSpeechModel(models() / test.id);
            DownloadRecord(models() / test.id, DownloadRecord::Keeping::inFolder).noteWholeFolder();
        }
        ModelManager manager(m_root.path(), m_defaults);

        const std::optional<TranscriptionEngineError> failed = download(manager, test.id);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->payload(), test.reason);
        EXPECT_EQ(manager.downloadError(test.id), test.reason);
        EXPECT_FALSE(manager.isModelDownloaded(test.id));
        EXPECT_EQ(manager.currentDownload(), std::nullopt);
        // Nothing of the download stays; the folder that was there does.
        EXPECT_FALSE(fs::exists(models() / "models"));
        EXPECT_EQ(manager.folderState(test.id),
                  test.earlierDownload ? ModelManager::FolderState::otherFormat : ModelManager::FolderState::missing);
    }
}

TEST_F(ModelManagerTest, ADownloadIntoTheModelsFolderRemovesOnlyAFolderItMade)
{
    // A downloader that writes an unusable folder straight into the model's place.
    const ModelManager::Downloader inPlace = [](const std::string &modelId, const fs::path &base, const std::string &,
                                                const std::function<void(const Progress &)> &, const StopSignal &) {
        fs::create_directories(base / modelId);
        std::ofstream(base / modelId / "config.json") << "{}";
        return base / modelId;
    };
    for (const bool userFolder : {false, true}) {
        SCOPED_TRACE(userFolder);
        const std::string id = userFolder ? "openai_whisper-small.en" : "openai_whisper-base.en";
        // An empty folder is nobody's to keep from a download; the downloader writes into it.
        if (userFolder)
            fs::create_directories(models() / id);
        ModelManager manager(m_root.path(), m_defaults, inPlace);
        const std::optional<TranscriptionEngineError> failed = download(manager, id);
        ASSERT_TRUE(failed);
        EXPECT_EQ(fs::exists(models() / id), userFolder);
        EXPECT_EQ(manager.downloadError(id) == ModelManager::removedIncompleteReason, !userFolder) << *manager.downloadError(id);
    }
}

// A download whose folder, once in place, cannot be looked at (too many open
// files as the models folder is opened) is kept whole: only bytes read and
// refused remove a download. It counts once it can be read.
TEST_F(ModelManagerTest, ADownloadThatCouldNotBeLookedAtIsKept)
{
    const std::string id = "openai_whisper-base.en";
    auto taken = std::make_shared<std::optional<DescriptorsTaken>>();
    // Writes a model that loads into its place, then leaves no descriptor
    // for the catalogue's look that follows.
    const ModelManager::Downloader inPlace = [taken](const std::string &modelId, const fs::path &base, const std::string &,
                                                     const std::function<void(const Progress &)> &, const StopSignal &) {
        writeSpeechModel(base / modelId);
        taken->emplace();
        return base / modelId;
    };
    ModelManager manager(m_root.path(), m_defaults, inPlace);
    ASSERT_TRUE(waitForScan(manager));
    // The look has failed once the catalogue says so; the descriptors are
    // given back before the download's end decides.
    QObject::connect(&manager, &ModelManager::downloadedModelIdsChanged, [&] { taken->reset(); });
    ConsoleCapture console;
    const std::optional<TranscriptionEngineError> failed = download(manager, id);
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed->payload(), testing::HasSubstr("could not be looked at"));
    EXPECT_THAT(failed->payload(), testing::HasSubstr("Too many open files"));
    EXPECT_THAT(failed->payload(), testing::HasSubstr("it was kept"));
    EXPECT_FALSE(console.contains("ModelManager: Removed " + (models() / id).string() + ", which does not load"));
    EXPECT_TRUE(fs::exists(models() / id / "TextDecoder.mlmodelc/weights.safetensors"));
    ASSERT_TRUE(waitForScan(manager));
    EXPECT_TRUE(manager.isModelDownloaded(id));
}

TEST_F(ModelManagerTest, DownloadFromTheHubMovesTheFolderIntoPlace)
{
    FakeHub hub;
    const ScopedEnvironment environment("REGISTRY_URL", hub.baseURL());
    const fs::path source = serveSpeechModel(hub, {"openai_whisper-base.en", "openai_whisper-small.en"});

    ModelManager manager(m_root.path(), m_defaults);
    std::vector<double> fractions;
    bool allOnMainThread = true;
    QObject::connect(&manager, &ModelManager::currentDownloadChanged, [&] {
        allOnMainThread = allOnMainThread && QThread::currentThread() == qApp->thread();
        if (manager.currentDownload())
            fractions.push_back(manager.currentDownload()->progress);
    });
    ConsoleCapture console;
    EXPECT_EQ(description(download(manager, "openai_whisper-base.en")), "no error");

    const fs::path destination = models() / "openai_whisper-base.en";
    EXPECT_EQ(FileIO::readFile(destination / "config.json", UINT64_MAX), FileIO::readFile(source / "config.json", UINT64_MAX));
    EXPECT_TRUE(fs::exists(destination / "TextDecoder.mlmodelc/weights.safetensors"));
    EXPECT_FALSE(fs::exists(models() / "models"));
    EXPECT_FALSE(fs::exists(models() / "openai_whisper-small.en"));
    EXPECT_EQ(manager.currentDownload(), std::nullopt);
    EXPECT_TRUE(manager.isModelDownloaded("openai_whisper-base.en"));
    EXPECT_EQ(manager.selectedModelId(), "openai_whisper-base.en");
    EXPECT_TRUE(allOnMainThread);
    ASSERT_GE(fractions.size(), 3u);
    EXPECT_EQ(fractions.front(), 0.0);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);
    const std::string downloaded = (models() / "models/quillonhq/orvane-coreml/openai_whisper-base.en").string();
    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   "ModelManager: Starting download of openai_whisper-base.en",
                                   "ModelManager: Downloaded to " + downloaded,
                                   "ModelManager: Moved model to " + destination.string(),
                                   "ModelManager: Model openai_whisper-base.en ready at " + destination.string(),
                               }));
}

TEST_F(ModelManagerTest, ADownloadReplacesOnlyAnEarlierDownloadOfLumoras)
{
    FakeHub hub;
    const ScopedEnvironment environment("REGISTRY_URL", hub.baseURL());
    const fs::path source = serveSpeechModel(hub, {"openai_whisper-base.en"});
    ModelManager manager(m_root.path(), m_defaults);
    ASSERT_EQ(description(download(manager, "openai_whisper-base.en")), "no error");
    const fs::path folder = models() / "openai_whisper-base.en";

    // Damaged in place since: still the download's, so the next download replaces it.
    fs::resize_file(folder / "config.json", 1);
    EXPECT_EQ(description(download(manager, "openai_whisper-base.en")), "no error");
    EXPECT_EQ(FileIO::readFile(folder / "config.json", UINT64_MAX), FileIO::readFile(source / "config.json", UINT64_MAX));
    EXPECT_TRUE(manager.isModelDownloaded("openai_whisper-base.en"));
    EXPECT_FALSE(fs::exists(models() / ".openai_whisper-base.en.replaced"));

    // With a file of the user's in it, it is not replaced, and nothing is fetched.
    std::ofstream(folder / "notes.txt") << "mine";
    const std::size_t requests = hub.log().size();
    ConsoleCapture console;
    const std::optional<TranscriptionEngineError> refused = download(manager, "openai_whisper-base.en");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload(), folder.string() + " holds files that Lumora did not download (notes.txt), so the "
                                  "download does not replace it. Move them out of that folder, or the folder away, "
                                  "and download again.");
    EXPECT_EQ(manager.downloadError("openai_whisper-base.en"), refused->payload());
    EXPECT_TRUE(console.contains("ModelManager: Download refused: " + refused->payload()));
    EXPECT_EQ(hub.log().size(), requests);
    EXPECT_EQ(stringOf(FileIO::readFile(folder / "notes.txt", UINT64_MAX)), "mine");
    EXPECT_TRUE(manager.isModelDownloaded("openai_whisper-base.en"));
}

TEST_F(ModelManagerTest, DownloadFailures)
{
    // A hub that fails every listing.
    FakeHub hub;
    const ScopedEnvironment environment("REGISTRY_URL", hub.baseURL());
    hub.script("/api/models/quillonhq/orvane-coreml/tree/main", std::vector<FakeHub::Answer>(4, FakeHub::Answer{500, "{}"}));
    ModelManager manager(m_root.path(), m_defaults);
    ConsoleCapture console;
    const std::optional<TranscriptionEngineError> failed = download(manager, "openai_whisper-base.en");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), TranscriptionEngineError::Kind::modelDownloadFailed);
    EXPECT_TRUE(failed->localizedDescription().starts_with("Failed to download model: ")) << failed->what();
    EXPECT_NE(failed->payload().find("500"), std::string::npos) << failed->payload();
    ASSERT_EQ(console.linesStartingWith("ModelManager: Download failed: ").size(), 1u);
    EXPECT_EQ(console.linesStartingWith("ModelManager: Download failed: ")[0], "ModelManager: Download failed: " + failed->payload());
    EXPECT_EQ(manager.currentDownload(), std::nullopt);
    // The row shows the reason once, without the description's own prefix.
    EXPECT_EQ(manager.downloadError("openai_whisper-base.en"), failed->payload());
    EXPECT_FALSE(failed->payload().starts_with("Failed to download model")) << failed->payload();
    EXPECT_EQ(description(download(manager, "tiny")), "Model not found: tiny");
}

TEST_F(ModelManagerTest, OneDownloadAtATimeAndOnlyFromTheDownloadTree)
{
    HeldDownload held;
    ModelManager manager(m_root.path(), m_defaults, held);
    // A folder the downloader claims that lies outside the download tree.
    const fs::path outside = m_root.path() / "elsewhere/openai_whisper-base.en";
    fs::create_directories(outside);
    std::ofstream(outside / "config.json") << "{}";
    fs::create_directories(models() / "models/keep");
    held.state->result = outside;

    std::optional<TranscriptionEngineError> first;
    bool firstDone = false;
    manager.downloadModel("openai_whisper-base.en", [&](std::optional<TranscriptionEngineError> error) {
        first = error;
        firstDone = true;
    });
    EXPECT_TRUE(manager.isDownloading());
    EXPECT_EQ(description(download(manager, "openai_whisper-small.en")), "Failed to download model: A download is already in progress");
    EXPECT_TRUE(manager.isDownloading());

    {
        std::lock_guard lock(held.state->mutex);
        held.state->released = true;
    }
    held.state->changed.notify_all();
    ASSERT_TRUE(waitUntil([&] { return firstDone; }));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind(), TranscriptionEngineError::Kind::modelDownloadFailed);
    // Nothing was moved or removed.
    EXPECT_TRUE(fs::exists(outside / "config.json"));
    EXPECT_FALSE(fs::exists(models() / "openai_whisper-base.en"));
    EXPECT_TRUE(fs::exists(models() / "models/keep"));
    EXPECT_FALSE(manager.isDownloading());
}

TEST_F(ModelManagerTest, DeletingTheSelectedModelFallsBackToTheDefault)
{
    makeModelFolder("openai_whisper-large-v3");
    makeModelFolder("openai_whisper-small.en");
    ModelManager manager(m_root.path(), m_defaults);
    ASSERT_TRUE(waitForScan(manager));
    manager.setSelectedModelId("openai_whisper-large-v3");

    manager.deleteModel("openai_whisper-small.en");
    EXPECT_EQ(manager.selectedModelId(), "openai_whisper-large-v3");
    EXPECT_FALSE(fs::exists(models() / "openai_whisper-small.en"));

    ConsoleCapture console;
    manager.deleteModel("openai_whisper-large-v3");
    EXPECT_EQ(manager.selectedModelId(), "openai_whisper-base.en");
    EXPECT_EQ(m_defaults.string(ModelManager::selectedModelKey), "openai_whisper-base.en");
    EXPECT_TRUE(manager.downloadedModelIds().empty());
    EXPECT_TRUE(console.contains("ModelManager: Deleted model openai_whisper-large-v3"));
    try {
        manager.deleteModel("openai_whisper-large-v3");
        ADD_FAILURE() << "no error";
    } catch (const TranscriptionEngineError &error) {
        EXPECT_STREQ(error.what(), "Model not found: openai_whisper-large-v3");
    }
}

// Model folders that someone else could have planted, each a real folder: the
// scan runs off the main thread and finishes, the model's row and the log say
// once, in one line, why it cannot be used, and nothing outside the models
// folder changes. The main thread keeps turning while the scan runs.
TEST_F(ModelManagerTest, PlantedFoldersAreSaidOnceAndNeverBlockTheMainThread)
{
    const std::string base = "openai_whisper-base.en";
    const fs::path outside = m_root.path() / "outside";
    enum class Expect { incomplete, unusable, installed };
    struct Case
    {
        const char *name;
        std::function<void(const fs::path &)> plant;
        Expect expect;
        std::string problem; // what the problem says, in part
    };
    // The model's configuration replaced by what `make` puts at its path.
    const auto inPlaceOfConfig = [&](std::function<void(const fs::path &)> make) {
        return [base, make](const fs::path &models) {
            const fs::path config = models / base / "config.json";
            fs::remove(config);
            make(config);
        };
    };
    const std::vector<Case> cases = {
        {"config.json a FIFO", inPlaceOfConfig([](const fs::path &file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }),
         Expect::incomplete, "config.json is a FIFO, not a plain file"},
        {"config.json a link to an outside file",
         inPlaceOfConfig([&](const fs::path &file) { fs::create_symlink(outside / "secret.json", file); }), Expect::incomplete,
         "config.json is a link, not a plain file"},
        {"config.json a dangling link", inPlaceOfConfig([&](const fs::path &file) { fs::create_symlink(outside / "gone.json", file); }),
         Expect::incomplete, "config.json is a link, not a plain file"},
        {"config.json of 40 MB of nested brackets",
         inPlaceOfConfig([](const fs::path &file) { std::ofstream(file) << std::string(40 * 1000 * 1000, '['); }),
         Expect::incomplete, "config.json is larger than the 1048576 bytes it may hold"},
        {"config.json nested too deeply",
         inPlaceOfConfig([](const fs::path &file) { std::ofstream(file) << std::string(64, '[') + std::string(64, ']'); }),
         Expect::incomplete, "config.json is not valid: it is nested too deeply"},
        {"config.json not JSON", inPlaceOfConfig([](const fs::path &file) { std::ofstream(file) << "model_type = whisper"; }),
         Expect::incomplete, "config.json is not a whole JSON object"},
        {"the model folder a link",
         [&](const fs::path &models) {
             fs::remove_all(models / base);
             fs::create_directory_symlink(outside / "model", models / base);
         },
         Expect::incomplete, base + " is a link, not a folder"},
        {"the models folder a loop of links",
         [&](const fs::path &models) {
             fs::remove_all(models);
             fs::create_directory_symlink(models.filename(), models);
         },
         Expect::unusable, "lies in a loop of links"},
        {"5,000 folders beside a model, and 8,000 files in folders inside it",
         [&](const fs::path &models) {
             for (int i = 0; i < 5000; ++i)
                 fs::create_directory(models / ("stray-" + std::to_string(i)));
             for (int i = 0; i < 8; ++i) {
                 const fs::path inner = models / base / ("extra-" + std::to_string(i));
                 fs::create_directory(inner);
                 for (int j = 0; j < 1000; ++j)
                     std::ofstream(inner / std::to_string(j)) << "ten bytes.";
             }
         },
         Expect::installed, ""},
    };
    writeSpeechModelFiles(outside / "model");
    std::ofstream(outside / "secret.json") << R"({"model_type": "whisper"})";
    const auto outsideBefore = [&] {
        std::map<std::string, std::string> files;
        for (const auto &entry : fs::recursive_directory_iterator(outside))
            files[entry.path().string()] = entry.is_regular_file() ? stringOf(FileIO::readFile(entry.path(), UINT64_MAX)) : "<folder>";
        return files;
    };
    const auto before = outsideBefore();

    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const TemporaryDirectory root;
        const fs::path models = ModelManager::modelsDirectory(root.path());
        writeSpeechModelFiles(models / base);
        test.plant(models);

        CatalogueLog log;
        // Counts the main thread's turns while the first scan has not answered.
        int turnsWhileScanning = 0;
        std::optional<ModelManager> manager;
        QTimer turns;
        QObject::connect(&turns, &QTimer::timeout, [&] {
            if (manager && !manager->hasScanned())
                ++turnsWhileScanning;
        });
        turns.start(0);
        manager.emplace(root.path(), m_defaults);
        // The answer comes through the main thread's events, never at once.
        EXPECT_FALSE(manager->hasScanned());
        ASSERT_TRUE(waitForScan(*manager, std::chrono::seconds(30)));
        turns.stop();
        // The scan of thousands of folders takes a while; the main thread turned meanwhile.
        if (test.expect == Expect::installed) {
            EXPECT_GT(turnsWhileScanning, 0);
        }

        const std::optional<std::string> problem = manager->folderProblem(base);
        switch (test.expect) {
        case Expect::installed:
            EXPECT_TRUE(manager->isModelDownloaded(base));
            EXPECT_EQ(problem, std::nullopt);
            // Its disk usage is counted over at most 4096 entries in all, not per folder.
            EXPECT_GT(manager->modelDiskUsage(base), 0);
            EXPECT_LT(manager->modelDiskUsage(base), 60'000);
            break;
        case Expect::incomplete:
            EXPECT_EQ(manager->folderState(base), ModelManager::FolderState::incomplete);
            break;
        case Expect::unusable:
            EXPECT_EQ(manager->folderState(base), ModelManager::FolderState::missing);
            EXPECT_EQ(manager->modelPath(base), std::nullopt);
            break;
        }
        if (test.expect != Expect::installed) {
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find(test.problem), std::string::npos) << *problem;
            EXPECT_EQ(problem->find('\n'), std::string::npos) << *problem;
            EXPECT_FALSE(manager->isModelDownloaded(base));
        }

        // Said once, however often the catalogue looks again.
        for (int look = 0; look < 2; ++look)
            ASSERT_TRUE(waitForScan(*manager));
        const auto said = [&](const std::string &part) {
            return std::count_if(log.lines().begin(), log.lines().end(),
                                 [&](const std::string &line) { return line.find(part) != std::string::npos; });
        };
        if (test.expect == Expect::installed) {
            EXPECT_EQ(said("more folders than Lumora looks at beside its own models; they are not examined"), 1);
            EXPECT_EQ(said("entries; only the first 4096 are looked at"), 1);
        } else {
            EXPECT_EQ(said(test.problem), 1) << ::testing::PrintToString(log.lines());
        }
        EXPECT_EQ(outsideBefore(), before);
    }
}

// A look that cannot read a model's files now (too many open files) is not
// taken for the folder's fault: the model is said to be unreadable, as what
// it is, with no advice to convert it or to mend its folder, and its files
// are not read again until the pause is over; then, with nothing changed in
// the folder, it is installed. The models folder that cannot be opened now
// is said alike.
TEST_F(ModelManagerTest, AFolderThatCannotBeReadNowIsLookedAtAgainAfterAPause)
{
    const std::string id = "openai_whisper-base.en";
    writeSpeechModel(models() / id);
    ManualClock clock;
    // Memory is not what the test is about: the budget is given, not read (it
    // would not be read under the fault either).
    const auto plenty = [] {
        MemoryBudget budget;
        budget.machineBytes = budget.availableBytes = std::uint64_t(1) << 40;
        return budget;
    };
    CatalogueLog log;
    ModelManager manager(m_root.path(), m_defaults, ModelManager::hubDownload, nullptr, plenty, clock);
    ASSERT_TRUE(waitForScan(manager));
    ASSERT_EQ(manager.folderState(id), ModelManager::FolderState::installed);

    // The fewest descriptors left free with which a look fails inside the
    // model's folder and, the fault lifted, keeps its report: from none,
    // where the models folder itself cannot be opened.
    std::optional<std::size_t> found;
    for (std::size_t left = 0; left < 64 && !found; ++left) {
        {
            const DescriptorsTaken taken(left);
            ASSERT_TRUE(waitForScan(manager));
        }
        if (left == 0) {
            ASSERT_EQ(manager.folderState(id), ModelManager::FolderState::missing);
            ASSERT_EQ(manager.modelsFolderFaultCause(), FailureCause::system);
            const std::string said = ModelManager::unusableModelsFolderReason(manager.folderProblem(id).value_or(""),
                                                                              manager.modelsFolderFaultCause());
            EXPECT_THAT(said, testing::HasSubstr("Too many open files"));
            EXPECT_THAT(said, testing::Not(testing::HasSubstr("Make it a folder of its own")));
        }
        if (manager.folderState(id) != ModelManager::FolderState::unreadable)
            continue;
        ASSERT_TRUE(waitForScan(manager));
        if (manager.folderState(id) == ModelManager::FolderState::unreadable)
            found = left;
    }
    ASSERT_TRUE(found) << "no look failed inside the model's folder";
    const std::string problem = manager.folderProblem(id).value_or("");
    EXPECT_THAT(problem, testing::HasSubstr("Too many open files"));
    for (const std::string &said : {problem, ModelManager::unreadableFolderReason(problem)}) {
        EXPECT_THAT(said, testing::Not(testing::HasSubstr("onvert")));
        EXPECT_THAT(said, testing::Not(testing::HasSubstr("put the model's")));
    }
    EXPECT_FALSE(manager.isModelDownloaded(id));
    for (const std::string &line : log.lines())
        EXPECT_THAT(line, testing::Not(testing::HasSubstr("onvert"))) << line;

    // Within the pause a look reads none of the model's files.
    {
        ReadWatch watch(models() / id);
        ASSERT_TRUE(waitForScan(manager));
        clock.advance(RetryPause::first - std::chrono::seconds(1));
        ASSERT_TRUE(waitForScan(manager));
        std::vector<std::string> modelReads;
        for (const std::string &read : watch.reads()) {
            const std::string name = fs::path(read).filename().string();
            if (name == "weights.safetensors" || name == "tokenizer.json" || name == ModelManager::configName)
                modelReads.push_back(read);
        }
        EXPECT_EQ(modelReads, std::vector<std::string>{});
        EXPECT_EQ(manager.folderState(id), ModelManager::FolderState::unreadable);
    }
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(waitForScan(manager));
    EXPECT_EQ(manager.folderState(id), ModelManager::FolderState::installed);
    EXPECT_TRUE(manager.isModelDownloaded(id));
}

// A folder found not to load is not read again while descriptors run short,
// whichever call of a look fails (the models folder's, the model folder's,
// its stamp's): a stamp that could not be taken whole tells no change, and
// the report stands.
TEST_F(ModelManagerTest, AFolderThatDoesNotLoadIsNotReadAgainWhileDescriptorsRunShort)
{
    const std::string id = "openai_whisper-base.en";
    const fs::path folder = writeCutShortModel(id);
    ModelManager manager(m_root.path(), m_defaults);
    const auto fileReads = [](ReadWatch &watch) {
        std::vector<std::string> reads;
        for (const std::string &read : watch.reads()) {
            const std::string name = fs::path(read).filename().string();
            if (name == ModelManager::configName || name == "weights.safetensors" || name == "description.json" ||
                name == "tokenizer.json")
                reads.push_back(read);
        }
        return reads;
    };
    // Once the folder has stood still for the settling time, a look reads none of its files.
    {
        ReadWatch watch(folder);
        ASSERT_TRUE(waitUntil(
            [&] {
                fileReads(watch);
                return waitForScan(manager) && waitForScan(manager) && fileReads(watch).empty();
            },
            timeForLiveProgram(std::chrono::seconds(30))));
    }
    ASSERT_EQ(manager.folderState(id), ModelManager::FolderState::incomplete);
    for (std::size_t left = 0; left < 48; ++left) {
        SCOPED_TRACE(left);
        ReadWatch watch(folder);
        {
            const DescriptorsTaken taken(left);
            ASSERT_TRUE(waitForScan(manager));
            ASSERT_TRUE(waitForScan(manager));
        }
        ASSERT_TRUE(waitForScan(manager));
        EXPECT_EQ(fileReads(watch), std::vector<std::string>{});
    }
    EXPECT_EQ(manager.folderState(id), ModelManager::FolderState::incomplete);
}
