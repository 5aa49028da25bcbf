#include "Orvane/Core/Text/BPETokenizer.h"
#include "Orvane/Core/Text/ByteLevel.h"
#include "Orvane/Utilities/ModelUtilities.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Services/ModelHubRules.h"
#include "Support/OrvaneFixture/FixtureTokenizer.h"
#include "Support/ProcessMemory.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <typeinfo>

namespace {

using json = nlohmann::json;

// The real-width vocabulary takes seconds to learn: it is learned once and
// kept below the test's working folder in the build tree.
json dataOf(FixtureTokenizerSize size)
{
    if (size == FixtureTokenizerSize::small)
        return FixtureTokenizer::tokenizerData(size);
    std::ifstream file(FixtureTokenizer::cached(besideTestProgram("fixture-cache"), size) / "tokenizer.json");
    return json::parse(file);
}

std::shared_ptr<BPETokenizer> fixture(FixtureTokenizerSize size)
{
    return BPETokenizer::create(FixtureTokenizer::tokenizerConfig(), dataOf(size));
}

std::int64_t idOf(const Tokenizer &tokenizer, const std::string &token)
{
    const auto id = tokenizer.convertTokenToId(token);
    EXPECT_TRUE(id) << token;
    return id.value_or(-1);
}

std::string bytesToken(unsigned char byte)
{
    return ByteLevel::byteCharacters()[byte];
}

}

TEST(TokenizerTest, TextSurvivesEncodeAndDecodeOnBothFixtures)
{
    const char *texts[] = {
        "The quick brown fox jumps over the lazy dog.",
        "don't and we'll",
        "0123456789 then 2024 and 3.14",
        "Wait!!! What?!... (yes) -- ok;;",
        "a   b\t\tc\n\nd \n e  ",
        "Crème brûlée à la façon de Zoë",
        "Привет, как дела?",
        "我们今天去公园散步。",
        "今日はとても良い天気ですね。",
        "วันนี้อากาศดีมาก",
        "emoji \xF0\x9F\x98\x80 here",
        " leading and trailing ",
        "",
    };
    for (const FixtureTokenizerSize size : {FixtureTokenizerSize::small, FixtureTokenizerSize::realWidth}) {
        const auto tokenizer = fixture(size);
        for (const char *text : texts)
            EXPECT_EQ(tokenizer->decode(tokenizer->encode(text)), text) << text;

        // Control tokens in the text are matched whole, before the text is split.
        const std::string controlled = "<|en|> hello<|0.00|>world";
        const std::vector<std::int64_t> ids = tokenizer->encode(controlled);
        EXPECT_EQ(ids.front(), idOf(*tokenizer, "<|en|>"));
        EXPECT_NE(std::find(ids.begin(), ids.end(), idOf(*tokenizer, "<|0.00|>")), ids.end());
        EXPECT_EQ(tokenizer->decode(ids), controlled);
    }
    const auto real = fixture(FixtureTokenizerSize::realWidth);
    EXPECT_EQ(idOf(*real, "<|endoftext|>"), 50257);
    EXPECT_EQ(idOf(*real, "<|0.00|>"), 50364);
    EXPECT_EQ(idOf(*real, "<|30.00|>"), 51864);
    EXPECT_FALSE(real->convertIdToToken(51865));
}

TEST(TokenizerTest, FrequentWordsEncodeToTheirMergedTokens)
{
    struct Case { FixtureTokenizerSize size; const char *text; std::vector<const char *> tokens; };
    const Case cases[] = {
        {FixtureTokenizerSize::small, " the", {"Ġthe"}},
        {FixtureTokenizerSize::small, "the the", {"the", "Ġthe"}},
        {FixtureTokenizerSize::realWidth, " the", {"Ġthe"}},
        {FixtureTokenizerSize::realWidth, " and the", {"Ġand", "Ġthe"}},
        {FixtureTokenizerSize::realWidth, "don't", {"don", "'t"}},
        {FixtureTokenizerSize::realWidth, " we'll", {"Ġwe", "'ll"}},
    };
    const std::shared_ptr<BPETokenizer> tokenizers[] = {fixture(FixtureTokenizerSize::small), fixture(FixtureTokenizerSize::realWidth)};
    for (const Case &c : cases) {
        const Tokenizer &tokenizer = *tokenizers[c.size == FixtureTokenizerSize::small ? 0 : 1];
        std::vector<std::int64_t> expected;
        for (const char *token : c.tokens)
            expected.push_back(idOf(tokenizer, token));
        EXPECT_EQ(tokenizer.encode(c.text), expected) << c.text;
    }
}

TEST(TokenizerTest, UnknownLookupsGiveNothingAndCutCharactersDecodeAsReplacement)
{
    const auto tokenizer = fixture(FixtureTokenizerSize::small);
    EXPECT_FALSE(tokenizer->convertTokenToId("<|nosuch|>"));
    EXPECT_FALSE(tokenizer->convertTokenToId("not a token at all"));
    EXPECT_FALSE(tokenizer->convertIdToToken(-1));
    EXPECT_FALSE(tokenizer->convertIdToToken(1'000'000));
    EXPECT_EQ(tokenizer->convertIdToToken(idOf(*tokenizer, "Ġthe")), "Ġthe");

    // "a" followed by the first two bytes of a four-byte emoji.
    const std::vector<std::int64_t> cut{idOf(*tokenizer, "a"), idOf(*tokenizer, bytesToken(0xF0)), idOf(*tokenizer, bytesToken(0x9F))};
    EXPECT_EQ(tokenizer->decode(cut), "a\xEF\xBF\xBD");
    const std::vector<std::int64_t> stray{idOf(*tokenizer, bytesToken(0xBF)), idOf(*tokenizer, "b")};
    EXPECT_EQ(tokenizer->decode(stray), "\xEF\xBF\xBD" "b");
}

TEST(TokenizerTest, TemplatePostProcessorFramesTheSequence)
{
    json data = FixtureTokenizer::tokenizerData(FixtureTokenizerSize::small);
    const auto plain = BPETokenizer::create(FixtureTokenizer::tokenizerConfig(), data);
    const std::int64_t start = idOf(*plain, "<|startoftranscript|>");
    const std::int64_t end = idOf(*plain, "<|endoftext|>");
    data["post_processor"] = {
        {"type", "TemplateProcessing"},
        {"single", json::array({{{"SpecialToken", {{"id", "<|startoftranscript|>"}, {"type_id", 0}}}},
                                {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                {{"SpecialToken", {{"id", "<|endoftext|>"}, {"type_id", 0}}}}})},
        {"pair", json::array()},
        {"special_tokens", {{"<|startoftranscript|>", {{"id", "<|startoftranscript|>"}, {"ids", {start}}, {"tokens", {"<|startoftranscript|>"}}}},
                            {"<|endoftext|>", {{"id", "<|endoftext|>"}, {"ids", {end}}, {"tokens", {"<|endoftext|>"}}}}}},
    };
    const auto framed = BPETokenizer::create(FixtureTokenizer::tokenizerConfig(), data);
    std::vector<std::int64_t> expected{start};
    for (const std::int64_t id : plain->encode(" hello world"))
        expected.push_back(id);
    expected.push_back(end);
    EXPECT_EQ(framed->encode(" hello world"), expected);

    data["post_processor"] = {{"type", "ByteLevel"}, {"trim_offsets", false}};
    EXPECT_EQ(BPETokenizer::create(FixtureTokenizer::tokenizerConfig(), data)->encode(" hello"), plain->encode(" hello"));
}

TEST(TokenizerTest, PrefixSpaceOptionAddsABlankBeforeText)
{
    json data = FixtureTokenizer::tokenizerData(FixtureTokenizerSize::small);
    data["pre_tokenizer"]["add_prefix_space"] = true;
    const auto prefixed = BPETokenizer::create(FixtureTokenizer::tokenizerConfig(), data);
    EXPECT_EQ(prefixed->encode("the"), std::vector<std::int64_t>{idOf(*prefixed, "Ġthe")});
    EXPECT_EQ(prefixed->encode(" the"), std::vector<std::int64_t>{idOf(*prefixed, "Ġthe")});
}

TEST(TokenizerTest, StrictCreationRefusesOtherComponentsByName)
{
    struct Case { const char *key; json value; const char *named; };
    const Case cases[] = {
        {"pre_tokenizer", {{"type", "Whitespace"}}, "Unsupported pre-tokenizer: Whitespace"},
        {"pre_tokenizer", nullptr, "Unsupported pre-tokenizer: none"},
        {"normalizer", {{"type", "NFC"}}, "Unsupported normalizer: NFC"},
        {"decoder", {{"type", "WordPiece"}}, "Unsupported decoder: WordPiece"},
        {"post_processor", {{"type", "BertProcessing"}}, "Unsupported post-processor: BertProcessing"},
    };
    for (const Case &c : cases) {
        json data = FixtureTokenizer::tokenizerData(FixtureTokenizerSize::small);
        data[c.key] = c.value;
        try {
            BPETokenizer::create(FixtureTokenizer::tokenizerConfig(), data);
            ADD_FAILURE() << c.named;
        } catch (const TokenizerError &error) {
            EXPECT_EQ(std::string(error.what()), c.named);
        }
    }
    json data = FixtureTokenizer::tokenizerData(FixtureTokenizerSize::small);
    data["model"]["type"] = "WordPiece";
    EXPECT_THROW(BPETokenizer::create(FixtureTokenizer::tokenizerConfig(), data), TokenizerError);
    data = FixtureTokenizer::tokenizerData(FixtureTokenizerSize::small);
    data["model"]["merges"].push_back(json::array({"no-such-token", "x"}));
    EXPECT_THROW(BPETokenizer::create(FixtureTokenizer::tokenizerConfig(), data), TokenizerError);
    EXPECT_THROW(BPETokenizer::create(json{{"tokenizer_class", "BertTokenizer"}}, FixtureTokenizer::tokenizerData(FixtureTokenizerSize::small)),
                 TokenizerError);
    EXPECT_THROW(BPETokenizer::create(FixtureTokenizer::tokenizerConfig(), json::array()), TokenizerError);
}

TEST(TokenizerTest, PiecesFollowTheByteLevelSplitPattern)
{
    struct Case { std::string text; std::vector<std::string> pieces; };
    const Case cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"don't we'll I'M", {"don", "'t", " we", "'ll", " I", "'", "M"}},
        {"abc123 45", {"abc", "123", " 45"}},
        {"hi!? ...", {"hi", "!?", " ..."}},
        {"a   b", {"a", "  ", " b"}},
        {"a\n\nb", {"a", "\n", "\n", "b"}},
        {"end   ", {"end", "   "}},
        {"été 北京", {"été", " 北京"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> pieces;
        for (const std::string_view piece : ByteLevel::split(c.text))
            pieces.emplace_back(piece);
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
}

// Every id and count a tokenizer file gives is held to the decoder's
// vocabulary (with none stated, to the tokenizer's own cap) before any table
// is sized by it: a hostile value is refused in words and the process stays
// small. The cases run in a process of their own whose address space is
// capped far below what a table up to the largest id would take (12.8 GB for
// id 400,000,000), so that a fault fails there rather than on the machine.
TEST(TokenizerTest, HostileIdsAndCountsAreRefusedInWordsBeforeAnyTableIsSized)
{
    runInOwnProcess([] {
        const json small = FixtureTokenizer::tokenizerData(FixtureTokenizerSize::small);
        const std::int64_t vocabulary = small["added_tokens"].back()["id"].get<std::int64_t>() + 1;
        const std::string decoders = "the decoder's vocabulary of " + std::to_string(vocabulary);
        const auto addToken = [](json::number_integer_t id) {
            return [id](json &data) { data["added_tokens"].push_back({{"id", id}, {"content", "<|hostile|>"}}); };
        };
        const auto padded = [](const char *key, std::int64_t count) {
            return [key, count](json &data) {
                json &list = data["model"][key];
                for (std::int64_t i = 0; std::int64_t(list.size()) < count; ++i) {
                    if (list.is_object())
                        list["pad" + std::to_string(i)] = 0;
                    else
                        list.push_back(list.front());
                }
            };
        };
        struct Case
        {
            const char *what;
            std::function<void(json &)> change;
            std::optional<std::int64_t> vocabulary;
            std::string said;
        };
        const Case cases[] = {
            {"an added token of id 400,000,000", addToken(400'000'000), vocabulary,
             "tokenizer.json gives token id 400000000, beyond " + decoders},
            {"the same with no decoder stated", addToken(400'000'000), std::nullopt,
             "tokenizer.json gives token id 400000000, beyond the 1048576 ids a tokenizer may use"},
            {"a vocabulary token of id 2,147,483,647", [](json &data) { data["model"]["vocab"]["hostile"] = 2147483647; },
             vocabulary, "tokenizer.json gives token id 2147483647, beyond " + decoders},
            {"an id past every signed width", [](json &data) { data["added_tokens"][0]["id"] = UINT64_MAX; }, vocabulary,
             "tokenizer.json gives token id 18446744073709551615, beyond " + decoders},
            {"a negative id", addToken(-1), vocabulary, "tokenizer.json gives the negative token id -1"},
            {"an id that is no whole number", [](json &data) { data["added_tokens"][0]["id"] = 4e9; }, vocabulary,
             "tokenizer.json gives the token id 4000000000.0, which is no whole number"},
            {"a template's control id", [](json &data) {
                 data["post_processor"] = {{"type", "TemplateProcessing"},
                                           {"single", {{{"SpecialToken", {{"id", "<|startoftranscript|>"}}}}, {{"Sequence", {{"id", "A"}}}}}},
                                           {"special_tokens", {{"<|startoftranscript|>", {{"ids", {400'000'000}}}}}}};
             },
             vocabulary, "tokenizer.json gives token id 400000000, beyond " + decoders},
            {"more vocabulary tokens than the decoder has", padded("vocab", vocabulary + 1), vocabulary,
             "tokenizer.json holds " + std::to_string(vocabulary + 1) + " tokens in its vocabulary, more than the " +
                 std::to_string(vocabulary) + " of the decoder's vocabulary"},
            {"more merges than the decoder has tokens", padded("merges", vocabulary + 1), vocabulary,
             "tokenizer.json holds " + std::to_string(vocabulary + 1) + " merges, more than the " + std::to_string(vocabulary) +
                 " of the decoder's vocabulary"},
        };
        ASSERT_TRUE(BPETokenizer::create(FixtureTokenizer::tokenizerConfig(), small, vocabulary));
        const bool capped = ProcessMemory::capAddressSpace(std::uint64_t(1) << 30);
        const double start = ProcessMemory::startPeak();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            json data = small;
            c.change(data);
            try {
                BPETokenizer::create(FixtureTokenizer::tokenizerConfig(), data, c.vocabulary);
                ADD_FAILURE() << "accepted";
            } catch (const TokenizerError &error) {
                EXPECT_EQ(std::string(error.what()), c.said);
            } catch (const std::exception &error) {
                ADD_FAILURE() << "capped: " << capped << ", " << typeid(error).name() << ": " << error.what();
            }
        }
        // The cases' copies of the small vocabulary take a few megabytes.
        EXPECT_LT(ProcessMemory::statusKiB("VmHWM") - start, 64 * 1024);
    });
}

// Read through its files, a tokenizer is the one its whole tree makes, with
// everything it reads placed anywhere it may lie (a template, options of
// the pre-tokenizer and of added tokens, merges as pairs), and whatever
// else the files hold, at the root and within each part, left out.
TEST(TokenizerTest, ReadThroughItsFilesATokenizerIsTheOneItsWholeTreeMakes)
{
    json data = FixtureTokenizer::tokenizerData(FixtureTokenizerSize::small);
    data["pre_tokenizer"]["add_prefix_space"] = true;
    data["pre_tokenizer"]["unread"] = {1, 2};
    data["post_processor"] = {{"type", "TemplateProcessing"},
                              {"single", {{{"SpecialToken", {{"id", "<|startoftranscript|>"}, {"type_id", 0}}}},
                                          {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                          {{"SpecialToken", {{"id", "<|endoftext|>"}, {"type_id", 0}}}}}},
                              {"pair", json::array()},
                              {"special_tokens", {{"<|startoftranscript|>", {{"id", "<|startoftranscript|>"}, {"ids", {7}}, {"tokens", {"x"}}}}}}};
    for (json &token : data["added_tokens"]) {
        token["lstrip"] = token["content"] == "<|en|>";
        token["special"] = true;
    }
    data["model"]["unread"] = {{"a", 1}};
    data["unread"] = json::array({json::object(), json::object()});
    json config = FixtureTokenizer::tokenizerConfig();
    config["unread"] = {{"a", 1}};

    const TemporaryDirectory root;
    FixtureTokenizer::write(root.path(), data, config);
    const auto read = ModelUtilities::readTokenizer(ConfinedFolder(root.path()));
    const auto whole = BPETokenizer::create(config, data);
    for (const char *text : {"Hello world, 2024!", "plain <|en|> words  <|endoftext|>", "Привет, как дела?"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read->encode(text), whole->encode(text));
        EXPECT_EQ(read->decode(whole->encode(text)), whole->decode(whole->encode(text)));
    }
}

// A tokenizer.json just under its size cap that holds, besides a tokenizer
// of the speech models' width, one more root key of lists of 60,000 empty
// objects (16.7 MB, nested 4 deep, no list over 64 K entries): reading it
// rises above reading the tokenizer alone by a few times what the file holds
// besides (its text is read whole, and the parser keeps the run of brackets
// it reads between two texts or numbers), not by the 430 MB its whole tree
// takes; and what the reading took goes back, the tokenizer built aside.
TEST(TokenizerTest, ReadingTakesMemoryForTheTokenizerNotForWhatElseItsFileHolds)
{
    runInOwnProcess([] {
        namespace fs = std::filesystem;
        const fs::path plain = FixtureTokenizer::cached(besideTestProgram("fixture-cache"), FixtureTokenizerSize::realWidth);
        const TemporaryDirectory root;
        const fs::path padded = root.path() / "padded";
        fs::create_directories(padded);
        fs::copy_file(plain / "tokenizer_config.json", padded / "tokenizer_config.json");
        double paddingBytes = 0;
        {
            std::stringstream text;
            text << std::ifstream(plain / "tokenizer.json").rdbuf();
            std::string data = text.str();
            std::string list = "[{}";
            for (int i = 1; i < 60000; ++i)
                list += ",{}";
            list += "]";
            std::string padding = ",\"padding\":[" + list;
            while (data.size() + padding.size() + list.size() + 2 < ModelHubRules::smallFileByteLimit)
                padding += "," + list;
            padding += "]";
            data.insert(data.rfind('}'), padding);
            paddingBytes = double(padding.size());
            ASSERT_LT(data.size(), ModelHubRules::smallFileByteLimit);
            std::ofstream(padded / "tokenizer.json") << data;
        }
        const std::int64_t vocabulary = 51865;
        // What every read makes once (the byte tables, the split pattern) is made first.
        ModelUtilities::readTokenizer(ConfinedFolder(plain), vocabulary);

        struct Rise
        {
            double peakKiB;
            double keptKiB; // with the tokenizer read still held
        };
        const auto reading = [&](const fs::path &folder) {
            const double start = ProcessMemory::startPeak();
            const auto tokenizer = ModelUtilities::readTokenizer(ConfinedFolder(folder), vocabulary);
            EXPECT_EQ(tokenizer->decode(tokenizer->encode("the same tokenizer")), "the same tokenizer");
            return Rise{ProcessMemory::statusKiB("VmHWM") - start, ProcessMemory::statusKiB("VmRSS") - start};
        };
        const Rise alone = reading(plain);
        const Rise besides = reading(padded);
        EXPECT_LE(besides.peakKiB, alone.peakKiB + 3 * paddingBytes / 1024)
            << "reading the tokenizer alone rose " << alone.peakKiB << " KiB";
        EXPECT_LE(besides.keptKiB, alone.keptKiB + 4 * 1024) << "reading the tokenizer alone kept " << alone.keptKiB << " KiB";
    });
}
