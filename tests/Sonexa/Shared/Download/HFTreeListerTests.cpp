#include "HubTestSupport.h"
#include "Sonexa/SonexaTestSupport.h"
#include "Support/FakeHub.h"

#include "Platform/Services/ModelHubTree.h"
#include "Sonexa/Shared/Download/DownloadError.h"
#include "Sonexa/Shared/Download/HFTreeLister.h"

#include <gtest/gtest.h>

namespace {

const std::string repo = "SonexaLabs/speaker-diarization-coreml";

bool everything(const std::string &, bool)
{
    return true;
}

class HFTreeListerTest : public ::testing::Test
{
protected:
    void SetUp() override { ModelRegistry::setBaseURL(hub.baseURL()); }

    std::vector<RemoteFile> list(const std::string &folder = "", const HFTreeLister::Include &include = everything)
    {
        return HFTreeLister::listTree(repo, folder, include, HFTreeLister::fetch(HubSession{}));
    }

    static FakeHub::Answer page(const nlohmann::json &entries,
                                std::vector<std::pair<std::string, std::string>> headers = {})
    {
        return FakeHub::Answer{200, entries.dump(), std::move(headers)};
    }

    CleanHubEnvironment environment;
    FakeHub hub;
};

TEST_F(HFTreeListerTest, NestedPagedListingKeepsTheHubsOrder)
{
    hub.setPageSize(2);
    hub.addFile(repo, "config.json", {"{}"});
    hub.addFile(repo, "pyannote_segmentation.mlmodelc/coremldata.bin", {"seg"});
    hub.addFile(repo, "pyannote_segmentation.mlmodelc/weights/weight.bin", {"weights!"});
    hub.addFile(repo, "README.md", {"# readme"});
    hub.addFile(repo, "wespeaker_v2.mlmodelc/coremldata.bin", {"emb"});
    hub.addFile(repo, "wespeaker_v2.mlmodelc/model.mil", {"program"});
    hub.addFile(repo, "wespeaker_v2.mlmodelc/metadata.json", {"[]"});

    const std::vector<RemoteFile> files = list();
    const std::vector<RemoteFile> expected = {
        {"config.json", 2},
        {"pyannote_segmentation.mlmodelc/coremldata.bin", 3},
        {"pyannote_segmentation.mlmodelc/weights/weight.bin", 8},
        {"README.md", 8},
        {"wespeaker_v2.mlmodelc/coremldata.bin", 3},
        {"wespeaker_v2.mlmodelc/model.mil", 7},
        {"wespeaker_v2.mlmodelc/metadata.json", 2},
    };
    EXPECT_EQ(files, expected);

    std::vector<std::string> targets;
    for (const FakeHub::Logged &request : hub.log())
        targets.push_back(request.target);
    const std::string tree = "/api/models/" + repo + "/tree/main";
    EXPECT_EQ(targets, (std::vector<std::string>{
                           tree,
                           tree + "/pyannote_segmentation.mlmodelc",
                           tree + "/pyannote_segmentation.mlmodelc/weights",
                           tree + "?cursor=2",
                           tree + "/wespeaker_v2.mlmodelc",
                           tree + "/wespeaker_v2.mlmodelc?cursor=2",
                       }));
}

TEST_F(HFTreeListerTest, PredicateDecidesWhichFoldersAreEnteredAndWhichFilesKept)
{
    hub.addFile(repo, "config.json", {"{}"});
    hub.addFile(repo, "pyannote_segmentation.mlpackage/Data/model.bin", {"uncompiled"});
    hub.addFile(repo, "wespeaker_v2.mlmodelc/coremldata.bin", {"emb"});
    std::vector<std::pair<std::string, bool>> asked;
    const auto include = [&](const std::string &path, bool isDirectory) {
        asked.emplace_back(path, isDirectory);
        return path.starts_with("wespeaker_v2.mlmodelc");
    };
    EXPECT_EQ(list("", include), (std::vector<RemoteFile>{{"wespeaker_v2.mlmodelc/coremldata.bin", 3}}));
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"config.json", false},
                                                                {"pyannote_segmentation.mlpackage", true},
                                                                {"wespeaker_v2.mlmodelc", true},
                                                                {"wespeaker_v2.mlmodelc/coremldata.bin", false}}));
    EXPECT_TRUE(hub.requestsTo(FakeHub::treePath(repo, "pyannote_segmentation.mlpackage")).empty());
}

TEST_F(HFTreeListerTest, FolderNamesAreEncodedSegmentBySegment)
{
    hub.addFile(repo, "my models #1/sub dir/config.json", {"{}"});
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"my models #1/sub dir/config.json", 2}}));
    const std::vector<FakeHub::Logged> requests = hub.log();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/api/models/" + repo + "/tree/main/my%20models%20%231");
    EXPECT_EQ(requests[2].target, "/api/models/" + repo + "/tree/main/my%20models%20%231/sub%20dir");
}

TEST_F(HFTreeListerTest, PageLinkingToItselfEndsTheListingWithOneWarning)
{
    const std::string root = hub.baseURL() + "/api/models/" + repo + "/tree/main";
    hub.script(FakeHub::treePath(repo, ""),
               {page(nlohmann::json::array({{{"type", "file"}, {"path", "a.json"}, {"size", 5}}}),
                     {{"Link", "<" + root + ">; rel=\"next\""}})});
    LogCapture log;
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a.json", 5}}));
    const auto warnings = log.starting("Pagination cursor");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, AppLogger::Level::warning);
    EXPECT_EQ(warnings[0].category, "HFTreeLister");
    EXPECT_EQ(warnings[0].message,
              "Pagination cursor for repo root repeats " + root + "; stopping after 1 page(s).");
    EXPECT_EQ(hub.log().size(), 1u);
}

TEST_F(HFTreeListerTest, ErrorAnswersBecomeTheirDownloadErrors)
{
    struct Case
    {
        const char *name;
        FakeHub::Answer answer;
        std::string folder;
        DownloadError::Kind kind;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"429 at the root", {429, "slow down", {}, "text/plain"}, "", DownloadError::Kind::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 429)"},
        {"503 in a folder", {503, "busy", {}, "text/plain"}, "wespeaker_v2.mlmodelc", DownloadError::Kind::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while listing files in wespeaker_v2.mlmodelc (HTTP 503)"},
        {"404 with a JSON error", {404, R"({"error":"Repository not found"})"}, "", DownloadError::Kind::listingAnswered,
         "The model hub answered 404 while listing files"},
        {"500 with a body that is no JSON", {500, "Internal Server Error", {}, "text/plain"}, "wespeaker_v2.mlmodelc",
         DownloadError::Kind::listingAnswered, "The model hub answered 500 while listing files in wespeaker_v2.mlmodelc"},
        {"500 with an empty listing", {500, "[]"}, "", DownloadError::Kind::listingAnswered,
         "The model hub answered 500 while listing files"},
        {"200 with HTML", {200, "<!DOCTYPE html><html><body>Oops</body></html>", {}, "text/html"}, "",
         DownloadError::Kind::htmlErrorResponse,
         "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): "
         "<!DOCTYPE html><html><body>Oops</body></html>"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        hub.script(FakeHub::treePath(repo, test.folder), {test.answer});
        try {
            list(test.folder);
            ADD_FAILURE() << "no error";
        } catch (const DownloadError &error) {
            EXPECT_EQ(error.kind(), test.kind);
            EXPECT_EQ(std::string(error.what()), test.description);
        }
    }
}

TEST_F(HFTreeListerTest, EntriesWithoutAWholeSizeHaveSizeMinusOne)
{
    hub.script(FakeHub::treePath(repo, ""), {page(nlohmann::json::array({
                                                 {{"type", "file"}, {"path", "no-size.json"}},
                                                 {{"type", "file"}, {"path", "text-size.json"}, {"size", "12"}},
                                                 {{"type", "file"}, {"path", "fraction.json"}, {"size", 1.5}},
                                                 {{"type", "file"}, {"path", "whole.json"}, {"size", 42}},
                                                 {{"type", "symlink"}, {"path", "other.json"}},
                                                 {{"path", "untyped.json"}},
                                             }))});
    EXPECT_EQ(list(), (std::vector<RemoteFile>{
                          {"no-size.json", -1}, {"text-size.json", -1}, {"fraction.json", -1}, {"whole.json", 42}}));
}

// An entry's own "oid" is its content id and the large-file entry's the
// SHA-256, each lower-cased, kept only when it is a digest's hex digits.
TEST_F(HFTreeListerTest, ContentIdsAndChecksumsAreKeptAsListed)
{
    const std::string blob(40, 'a');
    const std::string digest(64, 'b');
    hub.script(FakeHub::treePath(repo, ""),
               {page(nlohmann::json::array({
                   {{"type", "file"}, {"path", "plain.json"}, {"size", 2}, {"oid", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}},
                   {{"type", "file"},
                    {"path", "large.bin"},
                    {"size", 9},
                    {"oid", blob},
                    {"lfs", {{"oid", "sha256:" + digest}, {"size", 9}, {"pointerSize", 130}}}},
                   {{"type", "file"}, {"path", "wide.json"}, {"size", 2}, {"oid", digest}},
                   {{"type", "file"}, {"path", "short.json"}, {"size", 2}, {"oid", "abc"}},
                   {{"type", "file"}, {"path", "number.json"}, {"size", 2}, {"oid", 7}},
                   {{"type", "file"}, {"path", "unhex.json"}, {"size", 2}, {"oid", std::string(40, 'g')}},
               }))});
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"plain.json", 2, "", blob},
                                               {"large.bin", 9, digest, blob},
                                               {"wide.json", 2, "", digest},
                                               {"short.json", 2},
                                               {"number.json", 2},
                                               {"unhex.json", 2}}));
}

TEST_F(HFTreeListerTest, EntriesThatCouldLeaveTheCacheAreSkippedWithAWarning)
{
    const std::vector<std::string> unsafe = {
        "/etc/passwd", "../outside.json", "a/../../outside.json", "a//b.json", "./here.json", "a/./b.json",
        "a\\..\\b.json", std::string("a\0b.json", 8), "trailing/", "",
    };
    nlohmann::json entries = nlohmann::json::array();
    for (const std::string &path : unsafe)
        entries.push_back({{"type", "file"}, {"path", path}, {"size", 1}});
    entries.push_back({{"type", "directory"}, {"path", ".."}});
    entries.push_back({{"type", "file"}, {"path", "safe.json"}, {"size", 1}});
    hub.script(FakeHub::treePath(repo, ""), {page(entries)});
    LogCapture log;

    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"safe.json", 1}}));
    std::vector<std::string> warned;
    for (const AppLogger::Line &line : log.starting("Skipping unsafe path in listing of " + repo + ": "))
        warned.push_back(line.message.substr(("Skipping unsafe path in listing of " + repo + ": ").size()));
    // The log shows a backslash and a NUL escaped.
    std::vector<std::string> expected = unsafe;
    expected[6] = "a\\x5c..\\x5cb.json";
    expected[7] = "a\\x00b.json";
    expected.push_back("..");
    EXPECT_EQ(warned, expected);
    EXPECT_EQ(hub.log().size(), 1u);
}

TEST_F(HFTreeListerTest, FolderEntryNamingTheListedFolderIsNotEnteredAgain)
{
    hub.script(FakeHub::treePath(repo, "a"), {page(nlohmann::json::array({
                                                  {{"type", "directory"}, {"path", "a"}},
                                                  {{"type", "file"}, {"path", "a/x.json"}, {"size", 1}},
                                              }))});
    LogCapture log;
    EXPECT_EQ(list("a"), (std::vector<RemoteFile>{{"a/x.json", 1}}));
    EXPECT_EQ(hub.log().size(), 1u);
    EXPECT_EQ(log.starting("Skipping folder a listed outside a").size(), 1u);
}

TEST_F(HFTreeListerTest, OfflineModeFailsBeforeAnyRequest)
{
    HFClient::setOfflineMode(true);
    try {
        list();
        FAIL() << "no error";
    } catch (const DownloadError &error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
        EXPECT_EQ(std::string(error.what()),
                  "Sonexa offline mode: listTree(/api/models/" + repo + "/tree/main) blocked");
    }
    EXPECT_TRUE(hub.log().empty());
}

TEST_F(HFTreeListerTest, TokenReachesTheHubAndANextPageOnAnotherOriginIsRefused)
{
    environment.set("HF_TOKEN", "secret-token");
    FakeHub other;
    const std::string elsewhere = other.baseURL() + "/api/models/" + repo + "/tree/main?cursor=1";
    hub.script(FakeHub::treePath(repo, ""), {page(nlohmann::json::array({{{"type", "file"}, {"path", "a.json"}, {"size", 1}}}),
                                                  {{"Link", "<" + elsewhere + ">; rel=\"next\""}})});
    other.script(FakeHub::treePath(repo, ""), {page(nlohmann::json::array({{{"type", "file"}, {"path", "b.json"}, {"size", 2}}}))});

    // The walk stays with the hub: a next page elsewhere ends the listing, and nothing goes there.
    EXPECT_THROW(list(), ModelHubTree::ListingError);
    ASSERT_EQ(hub.log().size(), 1u);
    EXPECT_EQ(hub.log()[0].header("Authorization"), "Bearer secret-token");
    EXPECT_TRUE(other.log().empty());
}

} // namespace
