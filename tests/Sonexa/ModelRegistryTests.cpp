#include "Sonexa/SonexaTestSupport.h"
#include "Sonexa/Shared/Download/HubTestSupport.h"

#include "Sonexa/ModelNames.h"
#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Repo.h"
#include "Sonexa/Shared/MLModelConfigurationUtils.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

const std::string diarizerRepo = "SonexaLabs/speaker-diarization-coreml";

TEST(ModelRegistryTest, BaseAddressTakesTheAssignedValueThenTheVariablesThenThePublicHub)
{
    struct Case
    {
        const char *name;
        std::optional<std::string> assigned;
        std::optional<std::string> registryURL;
        std::optional<std::string> modelRegistryURL;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, ModelRegistry::publicHubURL()},
        {"assigned wins", "http://assigned", "http://registry", "http://model-registry", "http://assigned"},
        {"only MODEL_REGISTRY_URL", std::nullopt, std::nullopt, "http://model-registry", "http://model-registry"},
        {"both variables", std::nullopt, "http://registry", "http://model-registry", "http://registry"},
        {"empty REGISTRY_URL counts", std::nullopt, "", "http://model-registry", ""},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        CleanHubEnvironment environment;
        if (test.registryURL)
            environment.set("REGISTRY_URL", *test.registryURL);
        if (test.modelRegistryURL)
            environment.set("MODEL_REGISTRY_URL", *test.modelRegistryURL);
        ModelRegistry::setBaseURL(test.assigned);
        EXPECT_EQ(ModelRegistry::baseURL(), test.expected);
    }
}

TEST(ModelRegistryTest, PublicHubIsASecureAddressWithoutTrailingSlash)
{
    const std::string hub = ModelRegistry::publicHubURL();
    EXPECT_TRUE(hub.starts_with("https://")) << hub;
    EXPECT_FALSE(hub.ends_with("/")) << hub;
}

TEST(ModelRegistryTest, URLFormsJoinBaseIdentifierAndPathUnchanged)
{
    CleanHubEnvironment environment;
    ModelRegistry::setBaseURL("https://hub.example");
    EXPECT_EQ(ModelRegistry::apiModels(diarizerRepo, "tree/main"),
              "https://hub.example/api/models/SonexaLabs/speaker-diarization-coreml/tree/main");
    EXPECT_EQ(ModelRegistry::resolveModel(diarizerRepo, "wespeaker_v2.mlmodelc/weights/weight.bin"),
              "https://hub.example/SonexaLabs/speaker-diarization-coreml/resolve/main/wespeaker_v2.mlmodelc/weights/"
              "weight.bin");
    EXPECT_EQ(ModelRegistry::apiDatasets("owner/set", "tree/main"), "https://hub.example/api/datasets/owner/set/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset("owner/set", "a.json"),
              "https://hub.example/datasets/owner/set/resolve/main/a.json");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("owner/set"), "https://hub.example/datasets/owner/set/resolve/main");

    environment.set("REGISTRY_URL", "");
    ModelRegistry::setBaseURL(std::nullopt);
    EXPECT_EQ(ModelRegistry::apiModels(diarizerRepo, "tree/main"),
              "/api/models/SonexaLabs/speaker-diarization-coreml/tree/main");
    EXPECT_EQ(ModelRegistry::resolveModel(diarizerRepo, "config.json"),
              "/SonexaLabs/speaker-diarization-coreml/resolve/main/config.json");
}

TEST(ModelRegistryTest, TextThatFormsNoURLIsAnInvalidURLErrorWithTheWholeText)
{
    CleanHubEnvironment environment;
    ModelRegistry::setBaseURL("https://hub.example");
    try {
        ModelRegistry::resolveModel(diarizerRepo, "a file with spaces.json");
        FAIL() << "no error";
    } catch (const ModelRegistry::Error &error) {
        const std::string text =
            "https://hub.example/SonexaLabs/speaker-diarization-coreml/resolve/main/a file with spaces.json";
        EXPECT_EQ(error.kind(), ModelRegistry::Error::Kind::invalidURL);
        EXPECT_EQ(error.text(), text);
        EXPECT_EQ(std::string(error.what()), "Invalid URL construction: " + text);
    }
}

TEST(ModelRegistryTest, ProxiesComeOnlyFromTheLowerCaseVariablesWithHostAndPort)
{
    using Endpoint = ModelRegistry::ProxyEndpoint;
    struct Case
    {
        const char *name;
        std::vector<std::pair<std::string, std::string>> variables;
        std::optional<ModelRegistry::ProxySettings> expected;
        std::vector<std::string> warnings;
        std::vector<std::string> infos;
    };
    const std::vector<Case> cases = {
        {"https with host and port", {{"https_proxy", "http://proxy.example:3128"}},
         ModelRegistry::ProxySettings{Endpoint{"proxy.example", 3128}, std::nullopt}, {},
         {"Configured HTTPS proxy: proxy.example:3128"}},
        {"both", {{"https_proxy", "http://secure.example:8443"}, {"http_proxy", "http://plain.example:8080"}},
         ModelRegistry::ProxySettings{Endpoint{"secure.example", 8443}, Endpoint{"plain.example", 8080}}, {},
         {"Configured HTTPS proxy: secure.example:8443", "Configured HTTP proxy: plain.example:8080"}},
        {"no port", {{"http_proxy", "http://proxy.example"}}, std::nullopt,
         {"Invalid HTTP proxy URL: http://proxy.example"}, {}},
        {"no scheme", {{"https_proxy", "proxy.example:3128"}}, std::nullopt,
         {"Invalid HTTPS proxy URL: proxy.example:3128"}, {}},
        {"one bad, one good", {{"https_proxy", "http://proxy.example"}, {"http_proxy", "http://plain.example:8080"}},
         ModelRegistry::ProxySettings{std::nullopt, Endpoint{"plain.example", 8080}},
         {"Invalid HTTPS proxy URL: http://proxy.example"}, {"Configured HTTP proxy: plain.example:8080"}},
        {"upper-case names are ignored", {{"HTTPS_PROXY", "http://proxy.example:3128"}, {"HTTP_PROXY", "http://proxy.example:3128"}},
         std::nullopt, {}, {}},
        {"nothing set", {}, std::nullopt, {}, {}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        CleanHubEnvironment environment;
        for (const auto &[name, value] : test.variables)
            environment.set(name, value);
        LogCapture log;
        EXPECT_EQ(ModelRegistry::configureProxySettings(), test.expected);
        std::vector<std::string> warnings;
        std::vector<std::string> infos;
        for (const AppLogger::Line &line : log.lines()) {
            EXPECT_EQ(line.category, "ModelRegistry");
            if (line.level == AppLogger::Level::warning)
                warnings.push_back(line.message);
            if (line.level == AppLogger::Level::info)
                infos.push_back(line.message);
        }
        EXPECT_EQ(warnings, test.warnings);
        EXPECT_EQ(infos, test.infos);
    }
}

TEST(RepoTest, DiarizerNamesAndLookup)
{
    const Repo diarizer = Repo::Case::diarizer;
    EXPECT_EQ(diarizer.rawValue(), diarizerRepo);
    EXPECT_EQ(diarizer.name(), "speaker-diarization-coreml");
    EXPECT_EQ(diarizer.remotePath(), diarizerRepo);
    EXPECT_EQ(diarizer.folderName(), "speaker-diarization");
    EXPECT_EQ(diarizer.subPath(), std::nullopt);
    EXPECT_EQ(Repo::fromRawValue(diarizerRepo), diarizer);
    EXPECT_EQ(Repo::fromRawValue("speaker-diarization-coreml"), std::nullopt);
    EXPECT_EQ(Repo::allCases(), std::vector<Repo>{diarizer});
}

TEST(ModelNamesTest, DiarizerRequiresItsTwoModelsForEveryVariantButOffline)
{
    const std::set<std::string> both{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"};
    EXPECT_EQ(ModelNames::Diarizer::requiredModels(), both);
    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::Case::diarizer, std::nullopt), both);
    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::Case::diarizer, "fast"), both);
    EXPECT_NE(ModelNames::getRequiredModelNames(Repo::Case::diarizer, "offline"), both);
}

TEST(MLModelConfigurationUtilsTest, ModelsFolderLiesInApplicationSupport)
{
    TemporaryDirectory home;
    ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", home.path().string());
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), home.path() / "Sonexa" / "Models");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::Case::diarizer),
              home.path() / "Sonexa" / "Models" / "speaker-diarization");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Sonexa"));
}

} // namespace
