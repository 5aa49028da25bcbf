#include "Platform/Services/Url.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlTest, PathEncodingKeepsOnlyWhatAPathMayHold)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"wespeaker_v2.mlmodelc/weights/weight.bin", "wespeaker_v2.mlmodelc/weights/weight.bin"},
        {"my models #1/a b.json", "my%20models%20%231/a%20b.json"},
        {"q?x=1&y=2", "q%3Fx=1&y=2"},
        {"100%", "100%25"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"a:b@c!$&'()*+,;=-._~", "a:b@c!$&'()*+,;=-._~"},
    };
    for (const auto &[path, encoded] : cases)
        EXPECT_EQ(Url::encodePath(path), encoded) << path;
}

TEST(UrlTest, WellFormedTextHoldsOnlyURLCharacters)
{
    for (const std::string text : {"https://hub.example/a/b?c=d#e", "/api/models/x/tree/main", "", "a%20b"})
        EXPECT_TRUE(Url::isWellFormed(text)) << text;
    for (const std::string text : {"https://hub.example/a b", "a%2", "a%zz", "a\"b", "<a>", "a\\b", "caf\xC3\xA9"})
        EXPECT_FALSE(Url::isWellFormed(text)) << text;
}

TEST(UrlTest, OriginIsSchemeHostAndPortWithDefaults)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://Hub.Example/a", "https://hub.example:443"},
        {"HTTPS://hub.example:443/b?c", "https://hub.example:443"},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
        {"http://hub.example", "http://hub.example:80"},
        {"ftp://hub.example/a", std::nullopt},
        {"/relative", std::nullopt},
        {"hub.example:8080", std::nullopt},
    };
    for (const auto &[url, origin] : cases)
        EXPECT_EQ(Url::origin(url), origin) << url;
}

TEST(UrlTest, PartsNameAPortOnlyWhenWritten)
{
    const auto withPort = Url::parse("http://user:pw@proxy.example:3128/path");
    ASSERT_TRUE(withPort);
    EXPECT_EQ(withPort->scheme, "http");
    EXPECT_EQ(withPort->host, "proxy.example");
    EXPECT_EQ(withPort->port, 3128);
    const auto without = Url::parse("socks5://proxy.example");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->port, std::nullopt);
    EXPECT_FALSE(Url::parse("proxy.example:3128"));
    EXPECT_FALSE(Url::parse("not a url"));
}

} // namespace
