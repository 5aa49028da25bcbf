#include "Platform/Core/BoundedJson.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

BoundedJson::Limits smallLimits()
{
    BoundedJson::Limits limits;
    limits.deepest = 3;
    limits.longestString = 8;
    limits.mostEntries = [](int depth, const std::string &key) -> std::size_t { return depth == 1 ? 4 : key == "list" ? 3 : 2; };
    return limits;
}

TEST(BoundedJsonTest, BuildsTheSameTreeAsTheLibraryWithinItsBounds)
{
    const std::string text = R"({"a": 1, "list": [true, null, {"x": -2.5, "y": "text"}], "b": {"c": [18446744073709551615]}})";
    EXPECT_EQ(BoundedJson::parse(text, smallLimits()), nlohmann::json::parse(text));
    EXPECT_EQ(BoundedJson::parse("[]", smallLimits()), nlohmann::json::array());
    EXPECT_EQ(BoundedJson::parse("\"top\"", smallLimits()), nlohmann::json("top"));
}

TEST(BoundedJsonTest, RefusesWhatPassesABoundOrIsNoJSON)
{
    for (const char *text : {
             R"({"a": [[[1]]]})",                 // nested too deeply
             R"({"a": 1, "b": 2, "c": 3, "d": 4, "e": 5})", // too many entries at the root
             R"({"list": [1, 2, 3, 4]})",         // too many in a list
             R"({"a": "a text too long"})",       // a long string
             R"({"a key too long": 1})",          // a long key
             R"({"a": 1)",                        // cut short
             "[[[[[[[[[[[[[[[[[[[[[[[[",          // brackets with no end
             "",
         }) {
        EXPECT_THROW(BoundedJson::parse(text, smallLimits()), std::runtime_error) << text;
    }
}

// A reader that keeps a few places builds only those, and what it leaves
// out is held to every bound all the same; a kept container may be bounded
// tighter than mostEntries allows.
TEST(BoundedJsonTest, BuildsOnlyWhatItsLimitsHoldAndBoundsTheRestAlike)
{
    BoundedJson::Limits limits = smallLimits();
    // The root and "list" keep two entries, each entry of "list" one; nothing within those.
    limits.holds = [](const BoundedJson::Path &path) -> std::optional<std::size_t> {
        if (path.empty())
            return 2;
        if (path[0] != "list" || path.size() > 2)
            return std::nullopt;
        return path.size() == 1 ? 2 : 1;
    };
    EXPECT_EQ(BoundedJson::parse(R"({"a": {"b": [1, 2]}, "list": [true, {"x": 1}]})", limits),
              nlohmann::json::parse(R"({"list": [true, {}]})"));
    for (const char *text : {
             R"({"a": [[[1]]]})",               // nested too deeply, where it is left out
             R"({"a": ["a text too long"]})",   // a long string, where it is left out
             R"({"a": [1, 2, 3, 4]})",          // too many in a list left out
             R"({"list": [1, 2, 3]})",          // as many as mostEntries allows, more than the list may keep
             R"({"list": [{"x": 1, "y": 2}]})", // too many in a kept entry
         }) {
        EXPECT_THROW(BoundedJson::parse(text, limits), BoundedJson::Error) << text;
    }
}

TEST(BoundedJsonTest, SaysWhatIsWrongInOneShortLine)
{
    // The parser quotes what it last read: a long token of control characters must not come through.
    const std::string text = "{\"a\": t" + std::string(100000, '\x01') + "}";
    try {
        BoundedJson::parse(text, smallLimits());
        FAIL() << "parsed";
    } catch (const std::runtime_error &error) {
        const std::string message = error.what();
        EXPECT_LT(message.size(), 200u) << message;
        EXPECT_EQ(message.find_first_of("\n\x01"), std::string::npos) << message;
    }
}

} // namespace
