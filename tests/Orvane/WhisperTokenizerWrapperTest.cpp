#include "Orvane/Core/Text/BPETokenizer.h"
#include "Orvane/Core/Text/WhisperTokenizerWrapper.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Media/LanguageRecognizer.h"
#include "Support/OrvaneFixture/FixtureTokenizer.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

using json = nlohmann::json;

WhisperTokenizerWrapper wrapperOf(const json &data)
{
    return WhisperTokenizerWrapper(BPETokenizer::create(FixtureTokenizer::tokenizerConfig(), data), std::nullopt);
}

json removingAddedToken(json data, const std::string &content)
{
    json &added = data["added_tokens"];
    for (auto entry = added.begin(); entry != added.end(); ++entry)
        if ((*entry)["content"] == content) {
            added.erase(entry);
            break;
        }
    return data;
}

// A vocabulary of fixed byte strings, to set up every shape of token sequence exactly.
class TableTokenizer : public Tokenizer
{
public:
    explicit TableTokenizer(std::map<std::int64_t, std::string> table) : m_table(std::move(table)) {}
    std::vector<std::int64_t> encode(std::string_view) const override { return {}; }
    std::string decode(const std::vector<std::int64_t> &ids) const override
    {
        std::string bytes;
        for (const std::int64_t id : ids)
            bytes += m_table.at(id);
        return UnicodeText::validUTF8(bytes);
    }
    std::optional<std::int64_t> convertTokenToId(std::string_view token) const override
    {
        for (const auto &[id, text] : m_table)
            if (text == token)
                return id;
        return std::nullopt;
    }
    std::optional<std::string> convertIdToToken(std::int64_t id) const override
    {
        const auto found = m_table.find(id);
        return found == m_table.end() ? std::nullopt : std::optional(found->second);
    }

private:
    std::map<std::int64_t, std::string> m_table;
};

}

TEST(WhisperTokenizerWrapperTest, ControlTokensComeFromTheVocabularyWithFallbacksForMissingOnes)
{
    const json data = FixtureTokenizer::tokenizerData(FixtureTokenizerSize::small);
    const WhisperTokenizerWrapper full = wrapperOf(data);
    const SpecialTokens &ids = full.specialTokens();
    const std::pair<std::int64_t, const char *> expected[] = {
        {ids.endToken, "<|endoftext|>"},          {ids.englishToken, "<|en|>"},
        {ids.noSpeechToken, "<|nospeech|>"},       {ids.noTimestampsToken, "<|notimestamps|>"},
        {ids.specialTokenBegin, "<|endoftext|>"},  {ids.startOfPreviousToken, "<|startofprev|>"},
        {ids.startOfTranscriptToken, "<|startoftranscript|>"}, {ids.timeTokenBegin, "<|0.00|>"},
        {ids.transcribeToken, "<|transcribe|>"},   {ids.translateToken, "<|translate|>"},
        {ids.whitespaceToken, " "},
    };
    for (const auto &[id, token] : expected)
        EXPECT_EQ(id, full.convertTokenToId(token)) << token;
    EXPECT_EQ(ids.specialTokenBegin, ids.endToken);

    const WhisperTokenizerWrapper lacking = wrapperOf(removingAddedToken(data, "<|nospeech|>"));
    SpecialTokens withFallback = ids;
    withFallback.noSpeechToken = 50362;
    EXPECT_EQ(lacking.specialTokens(), withFallback);
    EXPECT_NE(ids.noSpeechToken, 50362);
}

TEST(WhisperTokenizerWrapperTest, LanguageTokensAboveEndOfTextOnly)
{
    json data = FixtureTokenizer::tokenizerData(FixtureTokenizerSize::small);
    const WhisperTokenizerWrapper full = wrapperOf(data);
    const std::int64_t english = *full.convertTokenToId("<|en|>");
    const std::int64_t german = *full.convertTokenToId("<|de|>");
    EXPECT_EQ(full.allLanguageTokens().size(), 100u);
    EXPECT_TRUE(full.allLanguageTokens().count(english));

    for (json &entry : data["added_tokens"])
        if (entry["content"] == "<|en|>")
            entry["id"] = full.specialTokens().endToken - 1;
    const WhisperTokenizerWrapper moved = wrapperOf(data);
    EXPECT_FALSE(moved.allLanguageTokens().count(english));
    EXPECT_FALSE(moved.allLanguageTokens().count(full.specialTokens().endToken - 1));
    EXPECT_TRUE(moved.allLanguageTokens().count(german));
    EXPECT_EQ(moved.allLanguageTokens().size(), 99u);
}

TEST(WhisperTokenizerWrapperTest, SplitGroupsPiecesIntoWords)
{
    // "中" is E4 B8 AD; id 100 ends the ordinary vocabulary.
    const WhisperTokenizerWrapper tokenizer(std::make_shared<TableTokenizer>(std::map<std::int64_t, std::string>{
                                                {1, "Hello"}, {2, " world"}, {3, ","}, {4, " ,"}, {5, "ing"},
                                                {6, "\xE4"}, {7, "\xB8"}, {8, "\xAD"}, {100, "<|endoftext|>"}, {101, "<|en|>"}}),
                                            std::nullopt);
    using Ids = std::vector<std::int64_t>;
    struct Case { const char *name; Ids ids; std::vector<std::string> words; std::vector<Ids> tokens; };
    const Case cases[] = {
        {"empty", {}, {}, {}},
        {"letters are appended; the first piece starts a word", {1, 5}, {"Helloing"}, {{1, 5}}},
        {"a lone comma starts a word", {1, 3, 2}, {"Hello", ",", " world"}, {{1}, {3}, {2}}},
        {"a blank and a comma start a word", {1, 4, 5}, {"Hello", " ,ing"}, {{1}, {4, 5}}},
        {"a character stays pending over three ids", {1, 6, 7, 8, 2}, {"Hello中", " world"}, {{1, 6, 7, 8}, {2}}},
        {"a trailing incomplete character is dropped", {2, 6, 7}, {" world"}, {{2}}},
        {"a byte that never forms a character is kept", {1, 7, 2}, {"Hello\xEF\xBF\xBD", " world"}, {{1, 7}, {2}}},
        {"a special piece starts a word", {2, 101}, {" world", "<|en|>"}, {{2}, {101}}},
    };
    for (const Case &c : cases) {
        const WhisperTokenizer::WordTokens split = tokenizer.splitToWordTokens(c.ids);
        EXPECT_EQ(split.words, c.words) << c.name;
        EXPECT_EQ(split.wordTokens, c.tokens) << c.name;
    }
}

TEST(WhisperTokenizerWrapperTest, RecognisedLanguageChoosesHowWordsSplit)
{
    const WhisperTokenizerWrapper tokenizer = wrapperOf(FixtureTokenizer::tokenizerData(FixtureTokenizerSize::small));
    // Unspaced texts make one word when split on spaces, and one word per
    // complete piece when split on characters.
    struct Case { const char *text; const char *language; bool onCharacters; };
    const Case cases[] = {
        {"The weather is very nice today and we will go for a walk in the park", "en", false},
        {"Das Wetter ist heute sehr schön und wir gehen im Park spazieren", "de", false},
        {"今日はとても良い天気ですね公園に散歩に行きましょう", "ja", true},
        {"วันนี้อากาศดีมากเราไปเดินเล่นที่สวนกันเถอะ", "th", true},
        {"ມື້ນີ້ອາກາດດີຫຼາຍພວກເຮົາໄປຍ່າງຫຼິ້ນຢູ່ສວນ", "lo", true},
        {"ယနေ့ရာသီဥတုအလွန်ကောင်းပါသည်ပန်းခြံသို့သွားကြစို့", "my", true},
        {"我们今天去公园散步天气很好我们都很高兴", "zh-Hans", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(LanguageRecognizer::dominantLanguage(c.text), c.language) << c.text;
        const std::vector<std::int64_t> ids = tokenizer.encode(c.text);
        const WhisperTokenizer::WordTokens split = tokenizer.splitToWordTokens(ids);
        std::string joined;
        for (const std::string &word : split.words)
            joined += word;
        EXPECT_EQ(joined, c.text);
        if (c.onCharacters) {
            EXPECT_GT(split.words.size(), 1u) << c.text;
        } else {
            std::istringstream words(c.text);
            std::size_t count = 0;
            for (std::string word; words >> word;)
                ++count;
            EXPECT_EQ(split.words.size(), count) << c.text;
        }
    }
    EXPECT_FALSE(LanguageRecognizer::dominantLanguage("ok"));
}
