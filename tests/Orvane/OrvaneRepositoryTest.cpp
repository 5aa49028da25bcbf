#include "AudioTestSupport.h"
#include "PipelineTestSupport.h"

#include "Support/FakeHub.h"

#include "Orvane/Core/Constants.h"
#include "Orvane/Core/SpeechModelSet.h"
#include "Orvane/Utilities/ModelHubClient.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Platform/Core/FileIO.h"
#include "Support/ConverterScripts.h"
#include "Support/ProcessMemory.h"
#include "Support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

constexpr const char *repo = "quillonhq/orvane-coreml";

// A hub that holds the speech-model repository (fixture model folders and a
// top-level "config.json") and the tokenizer repository "openai/whisper-base".
class OrvaneRepositoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_environment.set("REGISTRY_URL", m_hub.baseURL());
        m_environment.unset("MODEL_REGISTRY_URL");
        m_environment.set("HF_HOME", path("hf-home"));
    }

    fs::path path(const std::string &name) const { return fs::path(m_dir.path().toStdString()) / name; }

    // Serves every file below `folder` as `prefix` + its relative path.
    void serveFolder(const std::string &repository, const fs::path &folder, const std::string &prefix)
    {
        for (const auto &entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file())
                continue;
            FakeHub::File file;
            file.content = stringOf(FileIO::readFile(entry.path(), UINT64_MAX));
            m_hub.addFile(repository, prefix + fs::relative(entry.path(), folder).generic_string(), file);
        }
    }

    // The fixture model under the given repository folder names.
    void serveModels(const std::vector<std::string> &names, std::optional<std::string> config = std::nullopt)
    {
        const fs::path model = path("source/model");
        if (!fs::exists(model))
            writePipelineModel(model);
        for (const std::string &name : names)
            serveFolder(repo, model, name + "/");
        if (config)
            m_hub.addFile(repo, "config.json", FakeHub::File{*config});
    }

    QTemporaryDir m_dir;
    FakeHub m_hub;
    ScopedEnvironment m_environment;
};

} // namespace

TEST_F(OrvaneRepositoryTest, DownloadsTheOneMatchingFolderWithRisingProgress)
{
    serveModels({"openai_whisper-base.en", "openai_whisper-small.en"});
    fs::create_directories(path("hf-home"));
    std::ofstream(path("hf-home/token")) << "secret-token\n";
    RepositoryAccess access;
    access.downloadBase = path("base");
    std::vector<double> fractions;
    const fs::path folder = Orvane::download("openai_whisper-base.en", access, repo,
                                             [&](const Progress &progress) { fractions.push_back(progress.fractionCompleted()); });

    EXPECT_EQ(folder, path("base/models/quillonhq/orvane-coreml/openai_whisper-base.en"));
    for (const char *file : {"config.json", "tokenizer.json", "MelSpectrogram.mlmodelc/weights.safetensors",
                             "TextDecoder.mlmodelc/description.json"})
        EXPECT_EQ(FileIO::readFile(folder / file, UINT64_MAX), FileIO::readFile(path("source/model") / file, UINT64_MAX)) << file;
    EXPECT_FALSE(fs::exists(path("base/models/quillonhq/orvane-coreml/openai_whisper-small.en")));
    ASSERT_GE(fractions.size(), 2u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);
    // The token of the file in HF_HOME goes with every request.
    for (const FakeHub::Logged &request : m_hub.log())
        EXPECT_EQ(request.header("Authorization"), "Bearer secret-token") << request.path;
}

TEST_F(OrvaneRepositoryTest, VariantSearchCases)
{
    serveModels({"openai_whisper-base.en", "distil_whisper-base.en", "openai_whisper-tiny"});
    RepositoryAccess access;
    access.downloadBase = path("base");
    // Two folders end in "base.en"; the second pattern keeps the one from openai.
    EXPECT_EQ(Orvane::download("base.en", access, repo), path("base/models/quillonhq/orvane-coreml/openai_whisper-base.en"));
    EXPECT_FALSE(fs::exists(path("base/models/quillonhq/orvane-coreml/distil_whisper-base.en")));
    EXPECT_EQ(errorMessage([&] { Orvane::download("large-v9", access, repo); }),
              "No models found matching \"*openai*large-v9/*\" in quillonhq/orvane-coreml");
}

TEST_F(OrvaneRepositoryTest, SupportConfigurationFallsBackToTheBuiltInTable)
{
    RepositoryAccess access;
    access.downloadBase = path("base");
    // Without "config.json", then with one that is not the format, then a good one.
    EXPECT_EQ(Orvane::fetchModelSupportConfig(repo, access).repoName(), Constants::fallbackModelSupportConfig().repoName());
    m_hub.addFile(repo, "config.json", FakeHub::File{"{not json"});
    EXPECT_EQ(Orvane::fetchModelSupportConfig(repo, access).repoName(), Constants::fallbackModelSupportConfig().repoName());

    FakeHub other;
    other.addFile(repo, "config.json", FakeHub::File{R"({"name": "served", "version": "1.0", "device_support": [
        {"identifiers": [""], "models": {"default": "openai_whisper-tiny", "supported": ["openai_whisper-tiny", "openai_whisper-base"]}}]})"});
    access.endpoint = other.baseURL();
    EXPECT_EQ(Orvane::fetchModelSupportConfig(repo, access).repoName(), "served");
    EXPECT_EQ(Orvane::fetchAvailableModels(repo, {"*base*"}, access), std::vector<std::string>{"openai_whisper-base"});

    // Past the bounds of a configuration, in size or in shape: the built-in table, and the log says why.
    std::string identifiers;
    for (int i = 0; i < 10'000; ++i)
        identifiers += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    const auto configuration = [](const std::string &identifiers, const std::string &padding = {}) {
        return R"({"name": "served", "version": "1.0", "device_support": [{"identifiers": [)" + identifiers +
               R"(], "models": {"default": "x", "supported": ["x"]}}]})" + padding;
    };
    const std::pair<std::string, std::string> cases[] = {
        {configuration("\"a\"", std::string(2u << 20, ' ')), "config.json is larger than the 1048576 bytes it may hold"},
        {configuration(identifiers), "\"identifiers\" holds more entries than it may"},
        {configuration("[[[[\"a\"]]]]"), "nested too deeply"},
    };
    int attempt = 0;
    for (const auto &[text, reason] : cases) {
        SCOPED_TRACE(reason);
        FakeHub bounded;
        bounded.addFile(repo, "config.json", FakeHub::File{text});
        access.endpoint = bounded.baseURL();
        access.downloadBase = path("bounded-" + std::to_string(++attempt));
        AudioLogCapture log(Logging::LogLevel::error);
        EXPECT_EQ(Orvane::fetchModelSupportConfig(repo, access).repoName(), Constants::fallbackModelSupportConfig().repoName());
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find("Fetch model support config failed with error: "), std::string::npos) << log.lines[0];
        EXPECT_NE(log.lines[0].find(reason), std::string::npos) << log.lines[0];
    }
}

TEST_F(OrvaneRepositoryTest, ListedPathsThatLeaveTheRepositoryAreNeverWritten)
{
    serveModels({"openai_whisper-base.en"});
    const std::string listing = R"([
        {"type": "file", "path": "../outside.txt", "size": 4},
        {"type": "file", "path": "/etc/absolute.txt", "size": 4},
        {"type": "file", "path": "openai_whisper-base.en\\..\\..\\back.txt", "size": 4},
        {"type": "directory", "path": "openai_whisper-base.en/../.."},
        {"type": "directory", "path": "openai_whisper-base.en"}])";
    m_hub.script("/api/models/quillonhq/orvane-coreml/tree/main", std::vector<FakeHub::Answer>(4, FakeHub::Answer{200, listing}));
    RepositoryAccess access;
    access.downloadBase = path("base/inner");
    const fs::path folder = Orvane::download("openai_whisper-base.en", access, repo);
    EXPECT_EQ(folder, path("base/inner/models/quillonhq/orvane-coreml/openai_whisper-base.en"));
    EXPECT_TRUE(fs::exists(folder / "config.json"));
    std::vector<std::string> written;
    for (const auto &entry : fs::recursive_directory_iterator(path("base")))
        if (entry.is_regular_file())
            written.push_back(fs::relative(entry.path(), path("base/inner/models/quillonhq/orvane-coreml")).generic_string());
    for (const std::string &file : written)
        EXPECT_TRUE(file.starts_with("openai_whisper-base.en/")) << file;
    for (const FakeHub::Logged &request : m_hub.log())
        EXPECT_EQ(request.path.find(".."), std::string::npos) << request.path;
}

TEST_F(OrvaneRepositoryTest, ModelNameWithoutFolderDownloadsAndTheFirstTranscriptionLoads)
{
    serveModels({"openai_whisper-base"});
    OrvaneConfig config;
    config.model = "openai_whisper-base";
    config.downloadBase = path("base");
    const auto orvane = Orvane::create(config);
    EXPECT_EQ(orvane->modelFolder(), path("base/models/quillonhq/orvane-coreml/openai_whisper-base"));
    EXPECT_EQ(orvane->modelState(), ModelState::unloaded);
    EXPECT_EQ(orvane->transcribeFirst(windowSamples(3))->text(), "Hello world. How are you?");
    EXPECT_EQ(orvane->modelState(), ModelState::loaded);

    // A name the repository lacks fails the creation.
    config.model = "openai_whisper-huge";
    EXPECT_EQ(errorMessage([&] { Orvane::create(config); }),
              "Model not found. Please check the model or repo name and try again.\nError: No models found matching "
              "\"*openai*openai_whisper-huge/*\" in quillonhq/orvane-coreml");
}

TEST_F(OrvaneRepositoryTest, FolderWithoutTokenizerFetchesItFromTheHub)
{
    const fs::path tokenizer = path("source/tokenizer");
    FixtureTokenizer::write(tokenizer, FixtureTokenizerSize::realWidth);
    serveFolder("openai/whisper-base", tokenizer, "");
    const fs::path folder = path("model");
    writePipelineModel(folder);
    fs::remove(folder / "tokenizer.json");
    fs::remove(folder / "tokenizer_config.json");

    const auto orvane = Orvane::create(adapterConfig(folder));
    ASSERT_TRUE(orvane->tokenizer());
    EXPECT_EQ(orvane->tokenizer()->specialTokens().endToken, 50257);
    EXPECT_EQ(FileIO::readFile(folder / "models/openai/whisper-base/tokenizer.json", UINT64_MAX), FileIO::readFile(tokenizer / "tokenizer.json", UINT64_MAX));
    EXPECT_TRUE(fs::exists(folder / "models/openai/whisper-base/tokenizer_config.json"));
}

// What is planted in the tokenizer's download folder below a model folder
// (by anything that can write there) never leads the download outside it nor
// holds it up: the partial ".incomplete" file is made anew whatever stood at
// its name, and a link or FIFO where the tokenizer belongs is replaced. A
// FIFO that were waited on would hang the test.
TEST_F(OrvaneRepositoryTest, PlantedFilesInTheDownloadFolderAreNeverFollowedNorWaitedOn)
{
    const fs::path tokenizer = path("source/tokenizer");
    FixtureTokenizer::write(tokenizer, FixtureTokenizerSize::small);
    serveFolder("openai/whisper-base", tokenizer, "");
    ModelHubClient::Options options;
    options.downloadBase = path("model");
    options.endpoint = m_hub.baseURL();
    ModelHubClient client(options);
    const fs::path folder = client.localRepoLocation("openai/whisper-base");
    const fs::path partial = folder / "tokenizer.json.incomplete";
    const fs::path outside = path("outside");
    const fs::path userFile = outside / "user.txt";
    const auto fifo = [](const fs::path &at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
    const struct
    {
        const char *name;
        std::function<void()> plant;
    } cases[] = {
        {"partial: link to a user's file", [&] { fs::create_symlink(userFile, partial); }},
        {"partial: dangling link", [&] { fs::create_symlink(outside / "made.json", partial); }},
        {"partial: FIFO", [&] { fifo(partial); }},
        {"destination: link to a user's file", [&] { fs::create_symlink(userFile, folder / "tokenizer.json"); }},
        {"destination: FIFO", [&] { fifo(folder / "tokenizer.json"); }},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(path("model"));
        fs::remove_all(outside);
        fs::create_directories(folder);
        fs::create_directories(outside);
        FileIO::writeFile(userFile, bytesOf("the user's own file"));
        test.plant();

        client.fetchTokenizerFiles("openai/whisper-base", ConfinedFolder(folder));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "tokenizer.json")));
        EXPECT_EQ(FileIO::readFile(folder / "tokenizer.json", UINT64_MAX), FileIO::readFile(tokenizer / "tokenizer.json", UINT64_MAX));
        EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
        EXPECT_EQ(stringOf(FileIO::readFile(userFile, UINT64_MAX)), "the user's own file");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
}

// A speech model whose folders hold archives that carry code, whether the
// engine downloads it for a job or finds it as a local folder, is refused
// unopened: the file that code aims at stays as it was.
TEST_F(OrvaneRepositoryTest, ArchivesThatCarryCodeAreNeverRunDownloadedOrLocal)
{
    if (!pythonImports("torch"))
        GTEST_SKIP() << "Python's torch is missing (scripts/convert-speech-model --setup installs it)";
    const fs::path target = path("bashrc");
    const std::string original = "echo the user's own start-up file\n";
    FileIO::writeFile(target, bytesOf(original));
    const fs::path archive = path("hostile.pt");
    writeHostileModelArchive(archive, target);
    const fs::path hostile = path("hostile/model");
    writePipelineModel(hostile);
    for (const auto &entry : fs::directory_iterator(hostile)) {
        if (entry.path().extension() != ".mlmodelc")
            continue;
        fs::remove(entry.path() / "weights.safetensors");
        fs::remove(entry.path() / "description.json");
        fs::copy_file(archive, entry.path() / "model.pt");
    }
    serveFolder(repo, hostile, "openai_whisper-base/");

    OrvaneConfig downloaded;
    downloaded.model = "openai_whisper-base";
    downloaded.downloadBase = path("base");
    const std::string local = errorMessage([&] { Orvane::create(adapterConfig(hostile))->transcribeFirst(windowSamples(3)); });
    const std::string fetched = errorMessage([&] { Orvane::create(downloaded)->transcribeFirst(windowSamples(3)); });
    for (const std::string &failure : {local, fetched})
        EXPECT_NE(failure.find("must be converted again"), std::string::npos) << failure;
    EXPECT_TRUE(fs::exists(path("base/models/quillonhq/orvane-coreml/openai_whisper-base/AudioEncoder.mlmodelc/model.pt")));
    EXPECT_EQ(stringOf(FileIO::readFile(target, UINT64_MAX)), original);
}

namespace {

// What the catalogue's check says of the folder, or "none".
std::string checkedProblem(const fs::path &folder)
{
    MemoryBudget plenty;
    plenty.machineBytes = plenty.availableBytes = std::uint64_t(1) << 40;
    const std::optional<ModelSet::Refusal> refused = SpeechModelSet::refusal(folder, plenty);
    return refused ? refused->reason : "none";
}

// The engine's refusal of the folder, or what else creating it said.
std::string engineRefusal(const fs::path &folder)
{
    try {
        Orvane::create(adapterConfig(folder));
    } catch (const MLModelError &error) {
        return error.kind() == MLModelError::Kind::unreachable ? error.what() : std::string("not unreachable: ") + error.what();
    } catch (const std::exception &error) {
        return std::string("other error: ") + error.what();
    }
    return "loaded";
}

} // namespace

// "models" in a model folder without a tokenizer, a link to a folder
// outside: the tokenizer found there is never read, and none is fetched
// through it. The catalogue's check and the engine's refuse the folder,
// naming the link and what mends it; nothing outside is opened or made.
TEST_F(OrvaneRepositoryTest, AModelsLinkIsNeverReadNorWrittenThrough)
{
    const fs::path tokenizer = path("source/tokenizer");
    FixtureTokenizer::write(tokenizer, FixtureTokenizerSize::realWidth);
    serveFolder("openai/whisper-base", tokenizer, "");
    const fs::path outside = path("outside");
    const struct
    {
        const char *name;
        std::function<void()> prepare;
    } cases[] = {
        {"a tokenizer outside", [&] { FixtureTokenizer::write(outside / "openai/whisper-base", FixtureTokenizerSize::realWidth); }},
        {"an empty folder outside, the hub answering", [] {}},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        const fs::path folder = path("model");
        fs::remove_all(folder);
        fs::remove_all(outside);
        writePipelineModel(folder);
        fs::remove(folder / "tokenizer.json");
        fs::remove(folder / "tokenizer_config.json");
        fs::create_directories(outside);
        test.prepare();
        fs::create_directory_symlink(outside, folder / "models");
        std::vector<fs::path> before;
        for (const auto &entry : fs::recursive_directory_iterator(outside))
            before.push_back(entry.path());
        ReadWatch watch(outside);

        EXPECT_THAT(checkedProblem(folder), testing::HasSubstr("its tokenizer cannot be reached: models is a link, not a folder; "));
        EXPECT_THAT(engineRefusal(folder), testing::HasSubstr("its tokenizer cannot be reached: models is a link, not a folder; "));
        EXPECT_EQ(watch.reads(), std::vector<std::string>{});
        std::vector<fs::path> after;
        for (const auto &entry : fs::recursive_directory_iterator(outside))
            after.push_back(entry.path());
        EXPECT_EQ(after, before);
        EXPECT_TRUE(m_hub.log().empty());
    }
}

// A tokenizer the engine cannot use, and one whose data file is missing
// beside its configuration, are found by the catalogue's check, and refused
// by the engine as a fault of the folder (its job waits) before any model is
// loaded: the hub is never asked in their place.
TEST_F(OrvaneRepositoryTest, TokenizerFaultsAreFoundByTheCheckAndNeverFetchedOver)
{
    const fs::path tokenizer = path("source/tokenizer");
    FixtureTokenizer::write(tokenizer, FixtureTokenizerSize::realWidth);
    serveFolder("openai/whisper-base", tokenizer, "");
    const fs::path folder = path("model");
    const struct
    {
        const char *name;
        std::function<void()> prepare;
        std::string fault;
    } cases[] = {
        {"an empty object", [&] { std::ofstream(folder / "tokenizer.json", std::ios::trunc) << "{}"; }, "Unsupported pre-tokenizer"},
        {"the data missing", [&] { fs::remove(folder / "tokenizer.json"); }, (folder / "tokenizer.json").string() + " is missing"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(folder);
        writePipelineModel(folder);
        test.prepare();
        const std::string said = checkedProblem(folder);
        EXPECT_THAT(said, testing::HasSubstr(" cannot be loaded: its tokenizer cannot be used: "));
        EXPECT_THAT(said, testing::HasSubstr(test.fault));
        EXPECT_THAT(said, testing::EndsWith("; put the model's tokenizer.json and tokenizer_config.json in its folder, as its "
                                            "converter wrote them"));
        EXPECT_EQ(engineRefusal(folder), said);
        EXPECT_FALSE(fs::exists(folder / "models"));
        EXPECT_TRUE(m_hub.log().empty());
    }
}

namespace {

// The real-width fixture's tokenizer.json with one hostile change.
struct HostileTokenizer
{
    const char *what;
    std::function<void(nlohmann::json &)> change;
    std::string said;
};

std::vector<HostileTokenizer> hostileTokenizers()
{
    const auto addToken = [](std::int64_t id) {
        return [id](nlohmann::json &data) { data["added_tokens"].push_back({{"id", id}, {"content", "<|hostile|>"}}); };
    };
    return {
        {"an added token of id 400,000,000", addToken(400'000'000),
         "tokenizer.json gives token id 400000000, beyond the decoder's vocabulary of 51865"},
        {"a vocabulary token of id 2,147,483,647", [](nlohmann::json &data) { data["model"]["vocab"]["hostile"] = 2147483647; },
         "tokenizer.json gives token id 2147483647, beyond the decoder's vocabulary of 51865"},
        {"a negative id", addToken(-7), "tokenizer.json gives the negative token id -7"},
        {"more merges than the decoder has tokens",
         [](nlohmann::json &data) {
             nlohmann::json &merges = data["model"]["merges"];
             while (merges.size() < 51866)
                 merges.push_back(merges.front());
         },
         "tokenizer.json holds 51866 merges, more than the 51865 of the decoder's vocabulary"},
    };
}

std::string hostileText(const std::string &tokenizerText, const HostileTokenizer &hostile)
{
    nlohmann::json data = nlohmann::json::parse(tokenizerText);
    hostile.change(data);
    return data.dump();
}

} // namespace

// A tokenizer.json in the folder of a model Lumora's own programs run, whose
// ids or counts go past the decoder's vocabulary: the catalogue's check and the load refuse the folder
// as its fault, saying which id or count, before any table is sized by it
// (in a process whose address space is capped far below such a table, and
// whose peak stays small); the hub is never asked in its place.
TEST_F(OrvaneRepositoryTest, HostileTokenizerCountsInTheFolderAreRefusedInWords)
{
    runInOwnProcess([&] {
        const fs::path folder = path("model");
        OrvaneFixtureSize size = OrvaneFixtureSize::programTiny();
        size.vocabularySize = 51865;
        OrvaneFixture::writeProgramSpeechModelFolder(folder, size, scriptA(), FixtureTokenizerSize::realWidth);
        const std::string original = stringOf(FileIO::readFile(folder / "tokenizer.json", UINT64_MAX));
        const bool capped = ProcessMemory::capAddressSpace(std::uint64_t(2) << 30);
        const double start = ProcessMemory::startPeak();
        for (const HostileTokenizer &hostile : hostileTokenizers()) {
            SCOPED_TRACE(hostile.what);
            std::ofstream(folder / "tokenizer.json", std::ios::trunc) << hostileText(original, hostile);
            const std::string said = checkedProblem(folder);
            EXPECT_THAT(said, testing::HasSubstr(" cannot be loaded: its tokenizer cannot be used: " + hostile.said +
                                                 "; put the model's tokenizer.json")) << "capped: " << capped;
            EXPECT_EQ(engineRefusal(folder), said);
            EXPECT_FALSE(fs::exists(folder / "models"));
        }
        EXPECT_TRUE(m_hub.log().empty());
        // Reading the real-width tokenizer takes some tens of megabytes.
        EXPECT_LT(ProcessMemory::statusKiB("VmHWM") - start, 512 * 1024);
    });
}

// The same tokenizers served by a hub for a folder without one: each is
// fetched, refused before it is put in place and removed, the refusal saying
// why; the folder is left as it was, so the catalogue's check finds nothing
// that would stop a later start (that start asks the hub again).
TEST_F(OrvaneRepositoryTest, AHostileTokenizerFromTheHubIsRefusedBeforeItIsPlaced)
{
    runInOwnProcess([&] {
        const fs::path tokenizer = path("source/tokenizer");
        FixtureTokenizer::write(tokenizer, FixtureTokenizerSize::realWidth);
        const std::string original = stringOf(FileIO::readFile(tokenizer / "tokenizer.json", UINT64_MAX));
        const fs::path folder = path("model");
        writePipelineModel(folder);
        fs::remove(folder / "tokenizer.json");
        fs::remove(folder / "tokenizer_config.json");
        const bool capped = ProcessMemory::capAddressSpace(std::uint64_t(2) << 30);
        const double start = ProcessMemory::startPeak();
        for (const HostileTokenizer &hostile : hostileTokenizers()) {
            SCOPED_TRACE(hostile.what);
            FakeHub hub;
            m_environment.set("REGISTRY_URL", hub.baseURL());
            hub.addFile("openai/whisper-base", "tokenizer.json", FakeHub::File{hostileText(original, hostile)});
            hub.addFile("openai/whisper-base", "tokenizer_config.json",
                        FakeHub::File{stringOf(FileIO::readFile(tokenizer / "tokenizer_config.json", UINT64_MAX))});
            EXPECT_EQ(errorMessage([&] { Orvane::create(adapterConfig(folder)); }),
                      "other error: The model at " + folder.string() +
                          " has no tokenizer (tokenizer.json and tokenizer_config.json), and the one the hub gives for "
                          "openai/whisper-base cannot be used: " +
                          hostile.said)
                << "capped: " << capped;
            EXPECT_EQ(hub.requestsTo(FakeHub::filePath("openai/whisper-base", "tokenizer.json")).size(), 1u);
            EXPECT_FALSE(fs::exists(folder / "models"));
            EXPECT_EQ(checkedProblem(folder), "none");
        }
        EXPECT_LT(ProcessMemory::statusKiB("VmHWM") - start, 512 * 1024);
    });
}
