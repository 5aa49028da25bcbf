#include "Support/FakeHub.h"

#include "Orvane/Core/Text/Tokenizer.h"
#include "Orvane/Utilities/ModelHubClient.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/FileIO.h"
#include "Support/DescriptorsTaken.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

constexpr const char *tokenizerRepo = "openai/whisper-base";

// A listing page with one file entry per (path, size).
FakeHub::Answer listing(const std::vector<std::pair<std::string, std::int64_t>> &files)
{
    nlohmann::json entries = nlohmann::json::array();
    for (const auto &[path, size] : files)
        entries.push_back({{"type", "file"}, {"path", path}, {"size", size}});
    return FakeHub::Answer{200, entries.dump()};
}

class ModelHubClientTest : public ::testing::Test
{
protected:
    fs::path path(const std::string &name) const { return m_dir.path() / name; }

    ModelHubClient client(std::optional<std::int64_t> weightsLimit = std::nullopt) const
    {
        ModelHubClient::Options options;
        options.endpoint = m_hub.baseURL();
        options.downloadBase = path("base");
        options.undeclaredWeightsByteLimit = weightsLimit;
        return ModelHubClient(options);
    }

    std::string contentOf(const fs::path &file) const { return stringOf(FileIO::readFile(file, UINT64_MAX)); }

    TemporaryDirectory m_dir;
    FakeHub m_hub;
};


} // namespace

// A refusal holds for the files as the hub listed them: once the hub lists
// a file changed in place, even to one of the same size, it is fetched again.
TEST_F(ModelHubClientTest, ARefusalHoldsUntilTheHubListsAChangedFileEvenOfTheSameSize)
{
    FakeHub::File data{R"({"version":1})"};
    data.oid = std::string(40, 'a');
    FakeHub::File config{R"({"tokenizer_class":"WhisperTokenizer"})"};
    config.oid = std::string(40, 'c');
    m_hub.addFile(tokenizerRepo, "tokenizer.json", data);
    m_hub.addFile(tokenizerRepo, "tokenizer_config.json", config);
    const auto dataRequests = [&] { return m_hub.requestsTo(FakeHub::filePath(tokenizerRepo, "tokenizer.json")).size(); };
    fs::create_directories(path("incoming"));
    const ConfinedFolder incoming(path("incoming"));

    ModelHubClient first = client();
    first.fetchTokenizerFiles(tokenizerRepo, incoming);
    EXPECT_EQ(contentOf(path("incoming/tokenizer.json")), data.content);
    first.refuseFetched(tokenizerRepo, "it holds token 7 twice");

    ModelHubClient second = client();
    try {
        second.fetchTokenizerFiles(tokenizerRepo, incoming);
        ADD_FAILURE() << "no refusal";
    } catch (const ModelHubRefusal &refusal) {
        EXPECT_EQ(refusal.reason(), "it holds token 7 twice");
    }
    EXPECT_EQ(dataRequests(), 1u);

    // The same size, another content and so another id.
    data.content = R"({"version":2})";
    data.oid = std::string(40, 'b');
    m_hub.addFile(tokenizerRepo, "tokenizer.json", data);
    fs::remove(path("incoming/tokenizer.json"));
    ModelHubClient third = client();
    third.fetchTokenizerFiles(tokenizerRepo, incoming);
    EXPECT_EQ(dataRequests(), 2u);
    EXPECT_EQ(contentOf(path("incoming/tokenizer.json")), data.content);
}

// A configuration fetched before is kept while the hub lists the content it
// has, and fetched again once the hub lists another content of the same size.
// A folder of the snapshot that cannot be looked at now is said as such,
// never as a place outside the repository's folder, and the files this run
// fetched before it stay: the next run finds them and fetches the rest.
TEST_F(ModelHubClientTest, ASnapshotWhoseFolderCannotBeLookedAtKeepsWhatItFetched)
{
    const std::string repo = "acme/model";
    m_hub.addFile(repo, "a/one.bin", {"one"});
    m_hub.addFile(repo, "b/sub/two.bin", {"two"});
    const fs::path repoFolder = client().localRepoLocation(repo);
    fs::create_directories(repoFolder / "b/sub");
    std::exception_ptr failure;
    {
        UnreadableFolder held(repoFolder / "b");
        ASSERT_TRUE(held.isHeld()) << held.why();
        try {
            client().snapshot(repo, {"*.bin"});
        } catch (...) {
            failure = std::current_exception();
        }
    }
    ASSERT_TRUE(failure) << "the snapshot succeeded";
    EXPECT_EQ(knownCauseOf(failure), FailureCause::system);
    EXPECT_EQ(describeException(failure).find("outside"), std::string::npos) << describeException(failure);
    EXPECT_EQ(contentOf(repoFolder / "a/one.bin"), "one");

    client().snapshot(repo, {"*.bin"});
    EXPECT_EQ(contentOf(repoFolder / "b/sub/two.bin"), "two");
    EXPECT_EQ(m_hub.requestsTo(FakeHub::filePath(repo, "a/one.bin")).size(), 1u);
}

TEST_F(ModelHubClientTest, ASnapshotFetchesAFileChangedInPlaceAgain)
{
    const std::string repo = "owner/models";
    FakeHub::File config{R"({"models":["tiny"]})"};
    config.oid = "d9aa5a677a9e96c918aff3cefd5b61fb9e218dee"; // git hash-object of the content
    m_hub.addFile(repo, "config.json", config);
    const auto requests = [&] { return m_hub.requestsTo(FakeHub::filePath(repo, "config.json")).size(); };

    const fs::path fetched = client().snapshot(repo, {"config.json"}) / "config.json";
    EXPECT_EQ(contentOf(fetched), config.content);
    client().snapshot(repo, {"config.json"});
    EXPECT_EQ(requests(), 1u);

    config.content = R"({"models":["base"]})";
    config.oid = "14df7999c372e79a5a9d499cddc0eaaea8b4c099";
    m_hub.addFile(repo, "config.json", config);
    client().snapshot(repo, {"config.json"});
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(contentOf(fetched), config.content);
    client().snapshot(repo, {"config.json"});
    EXPECT_EQ(requests(), 2u);
}

// A file listed larger than its kind may be is refused from the listing, in
// words naming it, its listed size and the limit: none of its bytes (nor any
// other file's) is asked for, and nothing is written.
TEST_F(ModelHubClientTest, AFileListedOverItsLimitIsRefusedUnread)
{
    const std::string repo = "owner/models";
    const std::string tooLarge = std::to_string(16 * 1024 * 1024 + 1);
    const struct
    {
        const char *name;
        std::vector<std::pair<std::string, std::int64_t>> listed;
        std::function<void(const ModelHubClient &)> fetch;
        std::string message;
    } cases[] = {
        {"tokenizer",
         {{"tokenizer.json", 16 * 1024 * 1024 + 1}, {"tokenizer_config.json", 20}},
         [&](const ModelHubClient &hub) {
             fs::create_directories(path("incoming"));
             ModelHubClient(hub).fetchTokenizerFiles(repo, ConfinedFolder(path("incoming")));
         },
         "The model hub lists tokenizer.json at " + tooLarge + " bytes, more than the 16777216 bytes allowed for it, for " + repo},
        {"configuration in a snapshot",
         {{"small/model.bin", 10}, {"small/config.json", 16 * 1024 * 1024 + 1}},
         [&](const ModelHubClient &hub) { hub.snapshot(repo, {"small/*"}); },
         "The model hub lists small/config.json at " + tooLarge + " bytes, more than the 16777216 bytes allowed for it, for " +
             repo},
        {"weights over the client's limit",
         {{"small/config.json", 10}, {"small/model.bin", 1001}},
         [&](const ModelHubClient &hub) { hub.snapshot(repo, {"small/*"}); },
         "The model hub lists small/model.bin at 1001 bytes, more than the 1000 bytes allowed for it, for " + repo},
    };
    const ModelHubClient hub = client(1000);
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        FakeHub server;
        ModelHubClient::Options options = hub.options();
        options.endpoint = server.baseURL();
        server.script(FakeHub::treePath(repo, ""), {listing(test.listed)});
        try {
            test.fetch(ModelHubClient(options));
            ADD_FAILURE() << "no error";
        } catch (const ModelHubError &error) {
            EXPECT_EQ(error.what(), test.message);
            EXPECT_EQ(knownCauseOf(error), FailureCause::remote);
        }
        ASSERT_EQ(server.log().size(), 1u);
        EXPECT_EQ(server.log()[0].path, FakeHub::treePath(repo, ""));
        EXPECT_FALSE(fs::exists(path("base/models")));
        if (fs::exists(path("incoming"))) {
            EXPECT_TRUE(fs::is_empty(path("incoming")));
        }
    }
}

// A tokenizer file is local once fetched: a failure to read it is this
// machine's (the system's, with its error number, or the folder's for what
// lies there), bytes the parser refuses are the content's, and neither is
// taken for the hub's.
TEST_F(ModelHubClientTest, ReadingAFetchedTokenizerKeepsTheCauseOfItsFailure)
{
    const fs::path folder = path("tokenizer");
    fs::create_directories(folder);
    const ConfinedFolder opened(folder);
    const ModelHubClient hub = client();

    std::ofstream(folder / "tokenizer.json") << R"({"model": )";
    try {
        hub.readTokenizerData(opened);
        ADD_FAILURE() << "no error";
    } catch (const TokenizerError &error) {
        EXPECT_EQ(std::string(error.what()).rfind("Cannot parse " + (folder / "tokenizer.json").string() + ": ", 0), 0u)
            << error.what();
        EXPECT_EQ(knownCauseOf(error), FailureCause::content);
    }

    fs::remove(folder / "tokenizer.json");
    try {
        hub.readTokenizerData(opened);
        ADD_FAILURE() << "no error";
    } catch (const ConfinedFileError &error) {
        EXPECT_EQ(error.what(), (folder / "tokenizer.json").string() + " is missing");
        EXPECT_EQ(knownCauseOf(error), FailureCause::content);
    }

    std::ofstream(folder / "tokenizer.json") << "{}";
    std::optional<ConfinedFileError> failed;
    {
        const DescriptorsTaken exhausted;
        ASSERT_TRUE(exhausted.lowered());
        try {
            hub.readTokenizerData(opened);
        } catch (const ConfinedFileError &error) {
            failed = error;
        } catch (...) {
        }
    }
    ASSERT_TRUE(failed) << "no ConfinedFileError";
    EXPECT_EQ(failed->errorNumber(), EMFILE);
    EXPECT_EQ(knownCauseOf(*failed), FailureCause::system);
    EXPECT_NE(std::string(failed->what()).find("Too many open files"), std::string::npos) << failed->what();
}
