#include "Orvane/Core/Constants.h"
#include "Orvane/Core/ModelSupportConfig.h"
#include "Orvane/Core/Text/WhisperTokenizerWrapper.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"
#include "Orvane/Utilities/Logging.h"
#include "Orvane/Utilities/ModelUtilities.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Platform/ML/MLModel.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

// Collects the engine's log lines at debug level while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        Logging::shared().setLoggingCallback([this](const std::string &line) { lines.push_back(line); });
    }
    ~LogCapture()
    {
        Logging::shared().setLoggingCallback(nullptr);
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }
    std::vector<std::string> lines;
};

// Stands in for the hub's network side: records each fetch and "downloads"
// the small fixture tokenizer into the folder it is given.
struct HubRecord
{
    std::vector<ModelHubClient::Options> clients;
    std::vector<std::string> fetched;
    bool failFetch = false;
};

class RecordingHubClient : public ModelHubClient
{
public:
    RecordingHubClient(Options options, HubRecord &record) : ModelHubClient(std::move(options)), m_record(record) {}
    void fetchTokenizerFiles(const std::string &repoId, const ConfinedFolder &folder) override
    {
        m_record.fetched.push_back(repoId);
        if (m_record.failFetch)
            throw ModelHubError("hub unreachable");
        FixtureTokenizer::write(folder.path(), FixtureTokenizerSize::small);
    }

private:
    HubRecord &m_record;
};

class ModelUtilitiesTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    fs::path path(const std::string &relative) const { return fs::path(m_dir.path().toStdString()) / relative; }
    ModelUtilities::HubClientFactory factory()
    {
        return [this](ModelHubClient::Options options) {
            m_hub.clients.push_back(options);
            return std::make_unique<RecordingHubClient>(std::move(options), m_hub);
        };
    }
    std::shared_ptr<WhisperTokenizerWrapper> load(const fs::path &modelFolder)
    {
        fs::create_directories(modelFolder);
        return std::dynamic_pointer_cast<WhisperTokenizerWrapper>(
            ModelUtilities::loadTokenizer(ModelVariant::tiny, ConfinedFolder(modelFolder), std::nullopt,
                                          DownloadSession::background, factory()));
    }

    QTemporaryDir m_dir;
    HubRecord m_hub;
};

}

TEST_F(ModelUtilitiesTest, ModelURLPrefersTheCompiledModel)
{
    fs::create_directories(path("both/AudioEncoder.mlmodelc"));
    fs::create_directories(path("both/AudioEncoder.mlpackage/Data/com.apple.CoreML"));
    std::ofstream(path("both/AudioEncoder.mlpackage/Data/com.apple.CoreML/model.mlmodel")) << "x";
    fs::create_directories(path("package/AudioEncoder.mlpackage/Data/com.apple.CoreML"));
    std::ofstream(path("package/AudioEncoder.mlpackage/Data/com.apple.CoreML/model.mlmodel")) << "x";
    fs::create_directories(path("neither"));
    struct Case { const char *folder; const char *expected; };
    const Case cases[] = {
        {"both", "both/AudioEncoder.mlmodelc"},
        {"package", "package/AudioEncoder.mlpackage/Data/com.apple.CoreML/model.mlmodel"},
        {"neither", "neither/AudioEncoder.mlmodelc"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ModelUtilities::detectModelURL(path(c.folder), "AudioEncoder"), path(c.expected)) << c.folder;
}

TEST_F(ModelUtilitiesTest, DimensionReadersAnswerDeclaredShapesOnly)
{
    OrvaneFixtureSize size = OrvaneFixtureSize::tiny();
    size.vocabularySize = 51865;
    OrvaneFixture::writeTextDecoder(path("TextDecoder.mlmodelc"), size, {{1, 2}});
    const auto decoder = MLModel::load(path("TextDecoder.mlmodelc"));
    EXPECT_EQ(ModelUtilities::getModelOutputDimention(decoder.get(), "logits", 2), 51865);
    EXPECT_EQ(ModelUtilities::getModelInputDimention(decoder.get(), "key_cache", 3), 224);
    EXPECT_EQ(ModelUtilities::getModelOutputDimention(decoder.get(), "missing", 0), std::nullopt);
    EXPECT_EQ(ModelUtilities::getModelInputDimention(decoder.get(), "logits", 2), std::nullopt); // an output, not an input
    EXPECT_EQ(ModelUtilities::getModelOutputDimention(decoder.get(), "logits", 3), std::nullopt);
    EXPECT_EQ(ModelUtilities::getModelOutputDimention(decoder.get(), "logits", -1), std::nullopt);
    EXPECT_EQ(ModelUtilities::getModelOutputDimention(nullptr, "logits", 2), std::nullopt);
}

TEST_F(ModelUtilitiesTest, VariantFollowsTheWidths)
{
    struct Case { std::int64_t logits; std::int64_t encoder; ModelVariant variant; };
    const Case cases[] = {
        {51864, 384, ModelVariant::tinyEn},  {51864, 512, ModelVariant::baseEn},   {51864, 640, ModelVariant::baseEn},
        {51864, 768, ModelVariant::smallEn}, {51864, 896, ModelVariant::baseEn},   {51864, 1024, ModelVariant::mediumEn},
        {51864, 1280, ModelVariant::baseEn}, {51865, 384, ModelVariant::tiny},     {51865, 512, ModelVariant::base},
        {51865, 640, ModelVariant::base},    {51865, 768, ModelVariant::small},    {51865, 896, ModelVariant::base},
        {51865, 1024, ModelVariant::medium}, {51865, 1152, ModelVariant::base},    {51865, 1280, ModelVariant::largev2},
        {51865, 500, ModelVariant::base},    {51866, 384, ModelVariant::largev3},  {51866, 1280, ModelVariant::largev3},
    };
    LogCapture log;
    for (const Case &c : cases)
        EXPECT_EQ(ModelUtilities::detectVariant(c.logits, c.encoder), c.variant) << c.logits << " " << c.encoder;
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(ModelUtilities::detectVariant(50000, 384), ModelVariant::base);
    EXPECT_EQ(log.lines, std::vector<std::string>{"Unrecognized vocabulary size: 50000, defaulting to base variant"});
    EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(ModelVariant::largev2), "openai/whisper-large-v2");
    EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(ModelVariant::tinyEn), "openai/whisper-tiny.en");
}

TEST_F(ModelUtilitiesTest, ModelFilesBecomeFolderNamesBySize)
{
    const std::vector<std::string> files{
        "openai_whisper-large-v3/AudioEncoder.mlmodelc/model.mil", "openai_whisper-base/config.json",
        "openai_whisper-tiny.en/TextDecoder.mlmodelc/weights/weight.bin", "config.json",
        "openai_whisper-base/tokenizer.json", "README.md"};
    EXPECT_EQ(ModelUtilities::formatModelFiles(files),
              (std::vector<std::string>{"openai_whisper-tiny.en", "openai_whisper-base", "openai_whisper-large-v3"}));
    EXPECT_EQ(ModelUtilities::modelSupport("unknown-device"), Constants::fallbackModelSupportConfig().modelSupport("unknown-device"));
}

// The model folder's own tokenizer, else the one fetched for it below it,
// else one fetched now into that place through the folder.
TEST_F(ModelUtilitiesTest, TokenizerIsTheFoldersOwnElseTheOneFetchedIntoIt)
{
    const fs::path base = path("base");
    const fs::path fetched = base / "models/openai/whisper-tiny";
    struct Case
    {
        const char *name;
        std::function<void()> prepare;
        fs::path from;
        bool fetches;
    };
    const Case cases[] = {
        {"both: the folder's own wins",
         [&] {
             FixtureTokenizer::write(base, FixtureTokenizerSize::small);
             FixtureTokenizer::write(fetched, FixtureTokenizerSize::small);
         },
         base, false},
        {"fetched before", [&] { FixtureTokenizer::write(fetched, FixtureTokenizerSize::small); }, fetched, false},
        {"none: fetched now", [] {}, fetched, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base);
        m_hub = {};
        c.prepare();
        const auto tokenizer = load(base);
        ASSERT_TRUE(tokenizer);
        EXPECT_EQ(tokenizer->tokenizerFolder(), c.from);
        EXPECT_EQ(m_hub.fetched, c.fetches ? std::vector<std::string>{"openai/whisper-tiny"} : std::vector<std::string>{});
        EXPECT_EQ(tokenizer->decode(tokenizer->encode(" the speech")), " the speech");
    }
    ASSERT_EQ(m_hub.clients.size(), 1u);
    EXPECT_EQ(m_hub.clients[0].session, DownloadSession::background);
}

// A tokenizer that is there but cannot be used is the folder's fault, said
// in one line naming the file: it is never fetched over, nor followed.
TEST_F(ModelUtilitiesTest, UnusableTokenizerFilesAreRefusedNamingTheFileAndNeverFetchedOver)
{
    const fs::path base = path("base");
    struct Case { const char *name; std::function<void()> prepare; std::string fault; };
    const Case cases[] = {
        {"no configuration",
         [&] {
             FixtureTokenizer::write(base, FixtureTokenizerSize::small);
             fs::remove(base / "tokenizer_config.json");
         },
         (base / "tokenizer_config.json").string() + " is missing"},
        {"no data",
         [&] {
             FixtureTokenizer::write(base, FixtureTokenizerSize::small);
             fs::remove(base / "tokenizer.json");
         },
         (base / "tokenizer.json").string() + " is missing"},
        {"broken data",
         [&] {
             FixtureTokenizer::write(base, FixtureTokenizerSize::small);
             std::ofstream(base / "tokenizer.json", std::ios::trunc) << "{\"model\": ";
         },
         "Cannot parse " + (base / "tokenizer.json").string() + ": "},
        {"refused component",
         [&] {
             nlohmann::json data = FixtureTokenizer::tokenizerData(FixtureTokenizerSize::small);
             data["pre_tokenizer"] = {{"type", "Metaspace"}};
             FixtureTokenizer::write(base, data, FixtureTokenizer::tokenizerConfig());
         },
         "Unsupported pre-tokenizer: Metaspace"},
        // Found, never waited on nor followed.
        {"FIFO data",
         [&] {
             FixtureTokenizer::write(base, FixtureTokenizerSize::small);
             fs::remove(base / "tokenizer.json");
             ASSERT_EQ(::mkfifo((base / "tokenizer.json").c_str(), 0600), 0);
         },
         (base / "tokenizer.json").string() + " is a FIFO, not a plain file"},
        {"linked configuration",
         [&] {
             FixtureTokenizer::write(path("elsewhere"), FixtureTokenizerSize::small);
             FixtureTokenizer::write(base, FixtureTokenizerSize::small);
             fs::remove(base / "tokenizer_config.json");
             fs::create_symlink(path("elsewhere/tokenizer_config.json"), base / "tokenizer_config.json");
         },
         (base / "tokenizer_config.json").string() + " is a link, not a plain file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base);
        m_hub = {};
        c.prepare();
        try {
            load(base);
            ADD_FAILURE() << "no error";
        } catch (const WhisperError &error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::tokenizerUnavailable);
            const std::string start = "The tokenizer in " + base.string() + " cannot be read: ";
            EXPECT_EQ(error.message().rfind(start + c.fault, 0), 0u) << error.message();
            EXPECT_EQ(error.message().find('\n'), std::string::npos) << error.message();
        }
        EXPECT_TRUE(m_hub.fetched.empty());
    }
}

// A tokenizer file that is no plain file of a tokenizer's size and shape is
// refused at once, in one line that names it and says why: never waited on,
// followed or read whole into memory.
TEST_F(ModelUtilitiesTest, TokenizerFilesThatCannotBeReadAreRefusedInOneLine)
{
    const fs::path folder = path("folder");
    const fs::path file = folder / "tokenizer.json";
    const auto nested = [&](std::size_t depth) {
        std::ofstream(file) << std::string(depth, '[') << std::string(depth, ']');
    };
    const struct
    {
        const char *name;
        std::function<void()> plant;
        std::string message;
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, file.string() + " is a FIFO, not a plain file"},
        {"link to a tokenizer",
         [&] {
             FixtureTokenizer::write(path("elsewhere"), FixtureTokenizerSize::small);
             fs::create_symlink(path("elsewhere/tokenizer.json"), file);
         },
         file.string() + " is a link, not a plain file"},
        {"40 MB of brackets", [&] { nested(20 * 1024 * 1024); },
         file.string() + " is larger than the 16777216 bytes it may hold"},
        {"deep brackets", [&] { nested(100'000); }, "Cannot parse " + file.string() + ": it is nested too deeply"},
        {"missing", [] {}, file.string() + " is missing"},
    };
    const ModelHubClient client;
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        test.plant();
        try {
            client.readTokenizerData(folder);
            ADD_FAILURE() << "no error";
        } catch (const std::exception &error) {
            EXPECT_EQ(error.what(), test.message);
            // What lies in the folder, not the hub that gave it.
            EXPECT_EQ(knownCauseOf(error), FailureCause::content);
        }
    }
}

// A fetch that fails names the files the folder lacks and leaves no folder of its own.
TEST_F(ModelUtilitiesTest, AFailedFetchNamesTheMissingFilesAndLeavesNothingBehind)
{
    const fs::path base = path("base");
    m_hub.failFetch = true;
    try {
        load(base);
        ADD_FAILURE() << "no error";
    } catch (const ModelHubError &error) {
        EXPECT_EQ(std::string(error.what()), "The model at " + base.string() +
                                                 " has no tokenizer (tokenizer.json and tokenizer_config.json), and it could "
                                                 "not be fetched: hub unreachable");
    }
    EXPECT_EQ(m_hub.fetched, std::vector<std::string>{"openai/whisper-tiny"});
    EXPECT_FALSE(fs::exists(base / "models"));
}

TEST_F(ModelUtilitiesTest, HubClientReadsTokenizerFilesBelowItsBase)
{
    ModelHubClient::Options options;
    options.downloadBase = path("base");
    ModelHubClient client(options);
    EXPECT_EQ(client.localRepoLocation("openai/whisper-base"), path("base/models/openai/whisper-base"));
    EXPECT_EQ(client.readTokenizerConfig(path("nowhere")), std::nullopt);
    EXPECT_THROW(client.readTokenizerData(path("nowhere")), ConfinedFileError);
    FixtureTokenizer::write(path("folder"), FixtureTokenizerSize::small);
    // What the tokenizer reads of it.
    EXPECT_EQ(client.readTokenizerConfig(path("folder")), nlohmann::json({{"tokenizer_class", "WhisperTokenizer"}}));
    options.endpoint = "http://127.0.0.1:9";
    fs::create_directories(path("base"));
    EXPECT_THROW(ModelHubClient(options).fetchTokenizerFiles("openai/whisper-base", ConfinedFolder(path("base"))), ModelHubError);

    const ScopedEnvironment environment("HF_HOME", path("home"));
    EXPECT_EQ(ModelHubClient().localRepoLocation("a/b"), path("home/models/a/b"));
}

TEST_F(ModelUtilitiesTest, FixtureWritesACompleteSpeechModelFolder)
{
    const fs::path folder = path("openai_whisper-tiny");
    OrvaneFixture::writeSpeechModelFolder(folder, OrvaneFixtureSize::tiny(), {{1, 2}}, FixtureTokenizerSize::small);
    for (const char *name : {"MelSpectrogram", "AudioEncoder", "TextDecoder", "TextDecoderContextPrefill"})
        EXPECT_EQ(MLModel::load(ModelUtilities::detectModelURL(folder, name))->modelDescription().outputDescriptionsByName.empty(), false) << name;
    std::ifstream config(folder / "config.json");
    EXPECT_EQ(nlohmann::json::parse(config).at("d_model"), OrvaneFixtureSize::tiny().encoderWidth);

    // The tokenizer beside the models.
    const auto tokenizer = load(folder);
    ASSERT_TRUE(tokenizer);
    EXPECT_EQ(tokenizer->tokenizerFolder(), folder);
    EXPECT_TRUE(m_hub.fetched.empty());
    EXPECT_NE(tokenizer->specialTokens().endToken, 50257);
}
