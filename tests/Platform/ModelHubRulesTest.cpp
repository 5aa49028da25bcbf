#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Services/ModelHubRules.h"
#include "Platform/Core/FileIO.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

TEST(ModelHubRulesTest, OnlyPathsThatStayInsideTheRepositoryAreSafe)
{
    std::string folders;
    for (int i = 0; i < 15; ++i)
        folders += std::string(255, 'f') + "/";
    const struct
    {
        std::string path;
        bool safe;
    } cases[] = {
        {"config.json", true},
        {"openai_whisper-base/AudioEncoder.mlmodelc/model.pt", true},
        {"a..b/c.d", true},
        {"", false},
        {"/etc/passwd", false},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/./b", false},
        {"a//b", false},
        {"a/", false},
        {"a\\..\\b", false},
        {std::string("a\0b", 3), false},
        // As long as a local path and file name may be, and a byte longer.
        {folders + std::string(255, 'n'), true},
        {folders + std::string(255, 'f') + "/n", false},
        {std::string(256, 'n'), false},
        {"a/" + std::string(256, 'n') + "/b", false},
    };
    for (const auto &test : cases)
        EXPECT_EQ(ModelHubRules::isSafeRepositoryPath(test.path), test.safe) << test.path;
}

TEST(ModelHubRulesTest, AFileWithoutAListedSizeGetsTheLimitOfItsKind)
{
    const std::int64_t weights = 4'000'000'000;
    const struct
    {
        std::string path;
        std::int64_t limit;
    } cases[] = {
        {"config.json", 16 * 1024 * 1024},
        {"openai_whisper-base.en/tokenizer_config.json", 16 * 1024 * 1024},
        {"merges.TXT", 16 * 1024 * 1024},
        {"openai_whisper-base.en/AudioEncoder.mlmodelc/model.pt", weights},
        {"openai_whisper-base.en/AudioEncoder.mlmodelc/weights/weight.bin", weights},
        {"json", weights},
        {"a.json/model", weights},
    };
    for (const auto &test : cases)
        EXPECT_EQ(ModelHubRules::undeclaredSizeLimit(test.path, weights), test.limit) << test.path;
    EXPECT_EQ(ModelHubRules::undeclaredSizeLimit("model.pt"), ModelHubRules::undeclaredFileByteLimit);
}

// A file listed over the limit of its kind is named with its size and the limit.
TEST(ModelHubRulesTest, AFileListedOverTheLimitOfItsKindIsOversized)
{
    EXPECT_EQ(ModelHubRules::oversized("a/tokenizer.json", 16 * 1024 * 1024 + 1),
              "a/tokenizer.json at 16777217 bytes, more than the 16777216 bytes allowed for it");
    EXPECT_EQ(ModelHubRules::oversized("a/tokenizer.json", 16 * 1024 * 1024), std::nullopt);
    EXPECT_EQ(ModelHubRules::oversized("model.bin", 1001, 1000), "model.bin at 1001 bytes, more than the 1000 bytes allowed for it");
    EXPECT_EQ(ModelHubRules::oversized("model.bin", 1000, 1000), std::nullopt);
    EXPECT_EQ(ModelHubRules::oversized("model.bin", -1, 1000), std::nullopt);
}

// A file has its listed identity when its content has the listed SHA-256,
// else the listed content id: version control's id of its bytes, SHA-1 or
// SHA-256 by the id's length. The ids are those git gives the contents.
TEST(ModelHubRulesTest, AFilesIdentityIsItsListedChecksumElseItsContentId)
{
    const TemporaryDirectory folder;
    const std::string tiny = R"({"models":["tiny"]})";
    std::ofstream(folder.path() / "tiny.json") << tiny;
    std::ofstream(folder.path() / "empty.json");
    const std::string tinyId = "d9aa5a677a9e96c918aff3cefd5b61fb9e218dee";
    const std::string tinyWideId = "cc3b95c47990ec1f8bd71f8f13fd252c21b0ee997f30d17e24cd7f3929202432";
    const std::string tinySHA256 = "370d0d3991538444a0afa15e85c54fe40b61b490697201505500db99ec08e552";
    const struct
    {
        const char *file;
        std::string sha256;
        std::string contentId;
        bool matches;
    } cases[] = {
        {"tiny.json", "", tinyId, true},
        {"tiny.json", "", tinyWideId, true},
        {"tiny.json", "", "14df7999c372e79a5a9d499cddc0eaaea8b4c099", false},
        {"tiny.json", tinySHA256, "", true},
        // The checksum speaks for a large file: its id is its pointer's.
        {"tiny.json", tinySHA256, std::string(40, 'a'), true},
        {"tiny.json", std::string(64, 'a'), tinyId, false},
        {"tiny.json", "", "", true},
        {"empty.json", "", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", true},
        {"empty.json", "", tinyId, false},
    };
    const ConfinedFolder opened(folder.path());
    for (const auto &test : cases) {
        SCOPED_TRACE(std::string(test.file) + " " + test.sha256 + " " + test.contentId);
        const RemoteFile listed{test.file, -1, test.sha256, test.contentId};
        EXPECT_EQ(ModelHubRules::hasListedIdentity(opened.openFile(test.file, 1024), listed), test.matches);
    }
}

TEST(ModelHubRulesTest, ANameIsShownEscapedAndCutAtACharacterBoundary)
{
    struct Case
    {
        std::string name;
        std::string shown;
    };
    const std::string longName = std::string(199, 'a') + "\xc3\xa9" + "tail";
    const std::vector<Case> cases = {
        {"pyannote_segmentation.mlmodelc/coremldata.bin", "pyannote_segmentation.mlmodelc/coremldata.bin"},
        {"caf\xc3\xa9/\xe6\xa8\xa1\xe5\x9e\x8b.bin", "caf\xc3\xa9/\xe6\xa8\xa1\xe5\x9e\x8b.bin"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"line\nbreak\x1b[31m", "line\\x0abreak\\x1b[31m"},
        {"back\\slash", "back\\x5cslash"},
        // UTF-8 cut short, and a byte that starts nothing.
        {"cut\xe6\xa8", "cut\\xe6\\xa8"},
        {"stray\xff", "stray\\xff"},
        // Cut before the character that would pass 200 bytes, never inside it.
        {longName, std::string(199, 'a') + "\xc3\xa9" + "\u2026"},
        {std::string(300, 'b'), std::string(200, 'b') + "\u2026"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(ModelHubRules::shownName(test.name), test.shown);
    }
}

TEST(ModelHubRulesTest, LumorasOwnFileNamesAreKnownInAnyCase)
{
    const struct
    {
        std::string path;
        bool bookkeeping;
    } cases[] = {
        {".lumora-download", true},
        {"model/.lumora-download.tmp-1a2b", true},
        {"weights/weight.bin.partial", true},
        {"weight.bin.partial.etag", true},
        {"tokenizer.json.incomplete", true},
        {"a.partial/config.json", true},
        // A file system that folds case takes these for the names above.
        {".LUMORA-DOWNLOAD", true},
        {"model/.Lumora-Download.TMP-1", true},
        {"x.PARTIAL", true},
        {"x.Etag", true},
        {"tokenizer.json.INCOMPLETE", true},
        {"A.Partial/config.json", true},
        {"config.json", false},
        {"lumora-download", false},
        {"partial/config.json", false},
        {"x.partials", false},
        {"x.etag.json", false},
    };
    for (const auto &test : cases)
        EXPECT_EQ(ModelHubRules::namesBookkeeping(test.path), test.bookkeeping) << test.path;
}

TEST(ModelHubRulesTest, LiesInsideResolvesLinks)
{
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    fs::create_directories(root / "repo/sub");
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", root / "repo/link");
    EXPECT_TRUE(ModelHubRules::liesInside(root / "repo/sub/new/file", root / "repo"));
    EXPECT_TRUE(ModelHubRules::liesInside(root / "repo", root / "repo"));
    EXPECT_FALSE(ModelHubRules::liesInside(root / "repository/file", root / "repo"));
    EXPECT_FALSE(ModelHubRules::liesInside(root / "repo/../elsewhere/file", root / "repo"));
    EXPECT_FALSE(ModelHubRules::liesInside(root / "repo/link/file", root / "repo"));
}

// A look that fails (a folder that cannot be searched, a token file that
// cannot be read now) is said as such: never "outside", never "no token", so
// that nothing is removed for it and no request goes without the token.
TEST(ModelHubRulesTest, AFailedLookIsNeitherOutsideNorNoToken)
{
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    fs::create_directories(root / "repo/sub");
    std::ofstream(root / "token") << "hf_abc\n";
    ScopedEnvironment environment("HF_HOME", root.string());
    {
        UnreadableFolder held(root / "repo");
        ASSERT_TRUE(held.isHeld()) << held.why();
        try {
            ModelHubRules::liesInside(root / "repo/sub/file", root / "repo");
            ADD_FAILURE() << "a path was placed without its look";
        } catch (const FileError &error) {
            EXPECT_EQ(error.failureCause(), FailureCause::system) << error.what();
        }
    }
    {
        UnreadableFolder held(root / "token");
        ASSERT_TRUE(held.isHeld()) << held.why();
        try {
            const auto token = ModelHubRules::tokenFromFile();
            ADD_FAILURE() << "the token file gave " << (token ? "a token" : "none");
        } catch (const FileError &error) {
            EXPECT_EQ(error.errorNumber(), EACCES) << error.what();
        }
    }
    EXPECT_TRUE(ModelHubRules::liesInside(root / "repo/sub/file", root / "repo"));
    EXPECT_EQ(ModelHubRules::tokenFromFile(), "hf_abc");
}

TEST(ModelHubRulesTest, TokenEndpointAndBaseFolder)
{
    QTemporaryDir dir;
    const fs::path home = dir.path().toStdString();
    ScopedEnvironment environment("HF_HOME", home);
    EXPECT_EQ(ModelHubRules::tokenFromFile(), std::nullopt);
    std::ofstream(home / "token") << "  hf_abc \n";
    EXPECT_EQ(ModelHubRules::tokenFromFile(), "hf_abc");
    EXPECT_EQ(ModelHubRules::defaultDownloadBase(), home);
    EXPECT_EQ(ModelHubRules::repositoryFolder("/base", "a/b"), fs::path("/base/models/a/b"));
    environment.set("HF_HOME", "");
    EXPECT_EQ(ModelHubRules::tokenFromFile(), std::nullopt);
    environment.set("XDG_DATA_HOME", home);
    EXPECT_EQ(ModelHubRules::defaultDownloadBase(), home / "huggingface");

    environment.unset("REGISTRY_URL");
    environment.unset("MODEL_REGISTRY_URL");
    EXPECT_EQ(ModelHubRules::endpoint("https://built.in"), "https://built.in");
    environment.set("MODEL_REGISTRY_URL", "http://second");
    EXPECT_EQ(ModelHubRules::endpoint("https://built.in"), "http://second");
    environment.set("REGISTRY_URL", "http://first");
    EXPECT_EQ(ModelHubRules::endpoint("https://built.in"), "http://first");
}
