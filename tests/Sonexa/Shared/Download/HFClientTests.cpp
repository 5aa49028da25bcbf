#include "HubTestSupport.h"

#include "Sonexa/Shared/Download/DownloadError.h"
#include "Sonexa/Shared/Download/HFClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

std::optional<std::string> authorizationOf(const HttpClient::Request &request)
{
    for (const auto &[name, value] : request.headers) {
        if (name == "Authorization")
            return value;
    }
    return std::nullopt;
}

TEST(HFClientTest, TokenIsTheFirstSetVariableEvenWhenEmpty)
{
    struct Case
    {
        const char *name;
        std::vector<std::pair<std::string, std::string>> variables;
        std::optional<std::string> token;
        std::optional<std::string> header;
    };
    const std::vector<Case> cases = {
        {"none", {}, std::nullopt, std::nullopt},
        {"first wins", {{"HF_TOKEN", "first"}, {"HUGGINGFACEHUB_API_TOKEN", "third"}}, "first", "Bearer first"},
        {"second", {{"HUGGING_FACE_HUB_TOKEN", "second"}, {"HUGGINGFACEHUB_API_TOKEN", "third"}}, "second",
         "Bearer second"},
        {"third", {{"HUGGINGFACEHUB_API_TOKEN", "third"}}, "third", "Bearer third"},
        {"empty first still counts", {{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "second"}}, "", "Bearer "},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        CleanHubEnvironment environment;
        ModelRegistry::setBaseURL("https://hub.example");
        for (const auto &[name, value] : test.variables)
            environment.set(name, value);
        EXPECT_EQ(HFClient::huggingFaceToken(), test.token);
        EXPECT_EQ(authorizationOf(HFClient::makeRequest("https://hub.example/api/models/a/b/tree/main")), test.header);
    }
}

TEST(HFClientTest, TokenGoesOnlyToTheBaseAddressOrigin)
{
    CleanHubEnvironment environment;
    environment.set("HF_TOKEN", "secret");
    ModelRegistry::setBaseURL("https://hub.example");
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://hub.example/a", true},
        {"https://HUB.example:443/a?cursor=2", true},
        {"https://hub.example:8443/a", false},
        {"http://hub.example/a", false},
        {"https://cdn.example/a", false},
        {"/relative/a", false},
    };
    for (const auto &[url, carries] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(authorizationOf(HFClient::makeRequest(url)).has_value(), carries);
    }
}

TEST(HFClientTest, HubRequestsHaveAnIdleTimeOutAndNoCap)
{
    const HttpClient::Request request = HFClient::makeRequest("https://hub.example/a");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.idleTimeout, std::chrono::seconds(1800));
    EXPECT_EQ(request.timeout.count(), 0);
}

TEST(HFClientTest, NextPageIsTheLinkEntryWhoseRelationIsNext)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"(<https://hub.example/p2>; rel="next")", "https://hub.example/p2"},
        {"<https://hub.example/p2>; rel=next", "https://hub.example/p2"},
        {R"(<https://hub.example/P2?Cursor=AbC>; REL="NEXT")", "https://hub.example/P2?Cursor=AbC"},
        {R"(<https://hub.example/p1>; rel="prev", <https://hub.example/p3>; rel="next")", "https://hub.example/p3"},
        {R"(<https://hub.example/p4>; rel="last next")", "https://hub.example/p4"},
        {R"(<https://hub.example/p9>; rel="last")", std::nullopt},
        {R"(https://hub.example/p2; rel="next")", std::nullopt},
        {R"(<https://hub.example/p2; rel="next")", std::nullopt},
        {R"(<https://hub.example/with space>; rel="next")", std::nullopt},
    };
    for (const auto &[link, expected] : cases) {
        SCOPED_TRACE(link);
        EXPECT_EQ(HFClient::nextPageURL(HttpHeaders{{"Link", link}}), expected);
    }
    EXPECT_EQ(HFClient::nextPageURL(HttpHeaders{}), std::nullopt);
}

TEST(HFClientTest, MarkupIsRecognisedByItsFirstBytes)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"\n\n  <!DOCTYPE HTML>\n<html></html>", true},
        {"<html><body>Rate limited</body></html>", true},
        {"<?xml version=\"1.0\"?><Error/>", true},
        {"\xC2\xA0<html>", true},
        {"[{\"type\":\"file\",\"path\":\"a\"}]", false},
        {"", false},
        {std::string(600, ' ') + "<html>", false},
        {"\xFF\xFE<html>", false},
    };
    for (const auto &[body, markup] : cases) {
        SCOPED_TRACE(body.substr(0, 40));
        EXPECT_EQ(HFClient::looksLikeHTML(body), markup);
    }
}

TEST(HFClientTest, JSONCheckRejectsMarkupWithASnippet)
{
    EXPECT_NO_THROW(HFClient::validateJSONResponse("", "folder"));
    EXPECT_NO_THROW(HFClient::validateJSONResponse("[]", "folder"));
    EXPECT_NO_THROW(HFClient::validateJSONResponse("not json at all", "folder"));

    const std::string markup = "  <error>" + std::string(200, 'x') + "</error>";
    try {
        HFClient::validateJSONResponse(markup, "wespeaker_v2.mlmodelc");
        FAIL() << "no error";
    } catch (const DownloadError &error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::htmlErrorResponse);
        EXPECT_EQ(error.path(), "wespeaker_v2.mlmodelc");
        EXPECT_EQ(error.snippet(), "<error>" + std::string(93, 'x'));
    }

    // Invalid UTF-8 in the first bytes: an error only when the bytes read as markup.
    EXPECT_NO_THROW(HFClient::validateJSONResponse("[\"\xFF\"]", ""));
    try {
        HFClient::validateJSONResponse("<html>\xFF", "");
        FAIL() << "no error";
    } catch (const DownloadError &error) {
        EXPECT_EQ(error.snippet(), "");
    }
}

TEST(HFClientTest, RetryAfterReadsSecondsOrAnHTTPDate)
{
    // 1,700,000,000 s after 1970 is Tue, 14 Nov 2023 22:13:20 GMT.
    const Clock::SystemTime now{std::chrono::seconds(1'700'000'000)};
    const std::vector<std::pair<std::optional<std::string>, std::optional<double>>> cases = {
        {"120", 120.0},
        {"1.5", 1.5},
        {"-5", 0.0},
        {"Tue, 14 Nov 2023 22:13:30 GMT", 10.0},
        {"Tue, 14 Nov 2023 22:00:00 GMT", 0.0},
        {"soon", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto &[value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(absent)"));
        HttpHeaders headers;
        if (value)
            headers.add("Retry-After", *value);
        const std::optional<double> seconds = HFClient::retryAfter(headers, now);
        ASSERT_EQ(seconds.has_value(), expected.has_value());
        if (expected) {
            EXPECT_NEAR(*seconds, *expected, 0.001);
        }
    }
}

// Makes the process's session with a proxy set, then looks at it again without
// one; exits 0 when both looks gave the one session with the proxy of the first.
[[noreturn]] void checkSessionIsMadeOnce()
{
    CleanHubEnvironment environment;
    environment.set("https_proxy", "http://proxy.example:3128");
    const HubSession &first = HFClient::session();
    environment.unset("https_proxy");
    const bool same = &HFClient::session() == &first;
    const ModelRegistry::ProxyEndpoint expected{"proxy.example", 3128};
    const bool proxied = first.proxies && first.proxies->https == expected;
    std::fprintf(stderr, "same session: %d, proxy kept: %d\n", same, proxied);
    std::_Exit(same && proxied ? 0 : 1);
}

TEST(HFClientTest, SessionIsMadeOnceFromTheProxyVariables)
{
    // The session is the process's own, made at its first use: an earlier case in
    // this process may have made it, so the check runs in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkSessionIsMadeOnce(), testing::ExitedWithCode(0), "same session: 1, proxy kept: 1");
}

TEST(HubSessionTest, RequestsUseTheProxyOfTheirSchemeAndNothingElse)
{
    HubSession session{ModelRegistry::ProxySettings{ModelRegistry::ProxyEndpoint{"secure.example", 8443},
                                                    std::nullopt}};
    HttpClient::Request request;
    request.proxy = "http://from-elsewhere:1";
    request.url = "https://hub.example/a";
    session.apply(request);
    EXPECT_EQ(request.proxy, "http://secure.example:8443");
    request.url = "http://hub.example/a";
    session.apply(request);
    EXPECT_EQ(request.proxy, "");

    HubSession direct;
    request.url = "https://hub.example/a";
    direct.apply(request);
    EXPECT_EQ(request.proxy, "");
}

TEST(DownloadErrorTest, DescriptionsAreFixedTexts)
{
    const auto http404 = std::make_shared<const PlatformError>(PlatformError::httpDomain, 404, "HTTP error 404.");
    const std::vector<std::pair<DownloadError, std::string>> cases = {
        {DownloadError::rateLimited(429, "Rate limited while listing files (HTTP 429)"),
         "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 429)"},
        {DownloadError::downloadFailed("a/b.bin", http404), "Failed to download a/b.bin: HTTP error 404."},
        {DownloadError::modelNotFound("wespeaker_v2.mlmodelc"), "Model file not found: wespeaker_v2.mlmodelc"},
        {DownloadError::htmlErrorResponse("dir", "<html>"),
         "HuggingFace returned HTML instead of JSON for dir (rate limit or server issue): <html>"},
        {DownloadError::invalidArtifact("a.bin", "empty file"),
         "Downloaded artifact for a.bin is invalid (empty file); refusing to cache it."},
        {DownloadError::networkDisabled("download(a.bin)"), "Sonexa offline mode: download(a.bin) blocked"},
        {DownloadError::modelMissing("speaker-diarization", {"a.mlmodelc", "b.mlmodelc"}),
         "Sonexa offline mode: required models missing for speaker-diarization: a.mlmodelc, b.mlmodelc"},
        {DownloadError::invalidResponse(), "Received an invalid response from Hugging Face."},
    };
    for (const auto &[error, text] : cases)
        EXPECT_EQ(std::string(error.what()), text);
}

} // namespace
