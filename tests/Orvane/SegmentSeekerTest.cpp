#include "Orvane/Core/Text/SegmentSeeker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Text 0..49, specials from 50 (end-of-text), timestamps from 100 ("<|0.00|>").
constexpr std::int64_t EOT = 50, T = 100;

// Spells every token as "<id>" so a segment's text shows exactly which tokens it decoded.
class SpellingTokenizer : public WhisperTokenizer
{
public:
    std::vector<std::int64_t> encode(const std::string &) const override { return {}; }
    std::string decode(const std::vector<std::int64_t> &tokens) const override
    {
        std::string text;
        for (std::int64_t t : tokens)
            text += "<" + std::to_string(t) + ">";
        return text;
    }
    std::optional<std::int64_t> convertTokenToId(const std::string &) const override { return std::nullopt; }
    std::optional<std::string> convertIdToToken(std::int64_t) const override { return std::nullopt; }
    const SpecialTokens &specialTokens() const override { return m_special; }
    const std::set<std::int64_t> &allLanguageTokens() const override { return m_languages; }
    WordTokens splitToWordTokens(const std::vector<std::int64_t> &) const override { return {}; }

private:
    SpecialTokens m_special{EOT, 52, 53, 54, EOT, 55, 56, T, 57, 58, 1};
    std::set<std::int64_t> m_languages;
};

// The token of a time in seconds.
std::int64_t at(double seconds) { return T + std::int64_t(seconds / 0.02 + 0.5); }

DecodingResult resultOf(std::vector<std::int64_t> tokens)
{
    DecodingResult result;
    for (std::int64_t t : tokens)
        result.tokenLogProbs.push_back({{t, -0.1f}});
    result.tokens = std::move(tokens);
    result.avgLogProb = -0.3f;
    result.noSpeechProb = 0.1f;
    result.temperature = 0.2f;
    result.compressionRatio = 1.5f;
    return result;
}

struct Span { float start, end; std::vector<std::int64_t> tokens; };
} // namespace

TEST(SegmentSeekerTest, CutsWindowsAtTimestampPairs)
{
    struct Case
    {
        std::string name;
        std::vector<std::int64_t> tokens;
        std::int64_t currentSeek;
        std::vector<Span> segments;
        std::int64_t nextSeek;
    };
    const std::int64_t window = 480000;
    const std::vector<Case> cases = {
        // Ending on a lone closing timestamp: nothing more is said in the
        // window, which is passed whole; seeking to 2.50 would decode again
        // the end of a sentence closed early and give it twice.
        {"single timestamp ending", {at(0), 7, at(1), at(1), 8, at(2.5), EOT}, 0,
         {{0, 1, {at(0), 7, at(1)}}, {1, 2.5f, {at(1), 8, at(2.5)}}}, window},
        {"no timestamp ending, two trailing text tokens", {at(0), 7, at(1), at(1), 8, 9, EOT}, 0,
         {{0, 1, {at(0), 7, at(1)}}, {1, 1, {at(1), 8, 9, EOT}}}, window},
        // One text token before end-of-text ends (yes, no, no): neither
        // ending, so the pair at 1.00 is the only cut and gives the seek.
        {"one trailing text token", {at(0), 7, at(1), at(1), 8, EOT}, 0, {{0, 1, {at(0), 7, at(1)}}}, 16000},
        {"pair cut by the sample length", {at(0), 7, at(1), at(1), 8, at(2), at(2)}, 32000,
         {{2, 3, {at(0), 7, at(1)}}, {3, 4, {at(1), 8, at(2)}}}, 32000 + 32000},
        {"lone timestamp before end-of-text", {at(0), 7, 8, at(3.2), EOT}, 16000,
         {{1, 4.2f, {at(0), 7, 8, at(3.2), EOT}}}, 16000 + window},
        {"only <|0.00|> and text", {at(0), 7, 8}, 0, {{0, 30, {at(0), 7, 8}}}, window},
        {"p = 5 truncates to 1599", {at(0), 7, T + 5, T + 5}, 0, {{0, 0.1f, {at(0), 7, T + 5}}}, 1599},
        {"p = 1500 gives a full window", {at(0), 7, T + 1500, T + 1500}, 0, {{0, 30, {at(0), 7, T + 1500}}},
         480000},
    };
    SegmentSeeker seeker;
    SpellingTokenizer tokenizer;
    for (const Case &c : cases) {
        const DecodingResult result = resultOf(c.tokens);
        const auto [seek, segments] = seeker.findSeekPointAndSegments(result, DecodingOptions{}, 7, c.currentSeek,
                                                                     window, 16000, T, EOT, tokenizer);
        EXPECT_EQ(seek, c.nextSeek) << c.name;
        ASSERT_TRUE(segments) << c.name;
        ASSERT_EQ(segments->size(), c.segments.size()) << c.name;
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            const TranscriptionSegment &s = (*segments)[i];
            EXPECT_EQ(s.id, 7 + std::int64_t(i)) << c.name;
            EXPECT_EQ(s.seek, c.currentSeek) << c.name;
            EXPECT_NEAR(s.start, c.segments[i].start, 1e-5) << c.name << " segment " << i;
            EXPECT_NEAR(s.end, c.segments[i].end, 1e-5) << c.name << " segment " << i;
            EXPECT_EQ(s.tokens, c.segments[i].tokens) << c.name;
            EXPECT_EQ(s.tokenLogProbs.size(), s.tokens.size()) << c.name;
            EXPECT_EQ(s.text, tokenizer.decode(s.tokens)) << c.name;
            EXPECT_EQ(s.avgLogprob, -0.3f);
            EXPECT_EQ(s.temperature, 0.2f);
            EXPECT_EQ(s.compressionRatio, 1.5f);
            EXPECT_EQ(s.noSpeechProb, 0.1f);
            EXPECT_FALSE(s.words);
        }
    }
}

TEST(SegmentSeekerTest, SkipsSilenceOnlyWhenTheAverageIsPoor)
{
    SegmentSeeker seeker;
    SpellingTokenizer tokenizer;
    DecodingResult result = resultOf({at(0), 7, at(1), at(1), 8, at(2.5), EOT});
    result.noSpeechProb = 0.7f;
    result.avgLogProb = -1.2f;
    const auto skipped = seeker.findSeekPointAndSegments(result, DecodingOptions{}, 0, 16000, 480000, 16000, T, EOT,
                                                         tokenizer);
    EXPECT_EQ(skipped.first, 16000 + 480000);
    EXPECT_FALSE(skipped.second);

    result.avgLogProb = -0.5f;
    const auto kept = seeker.findSeekPointAndSegments(result, DecodingOptions{}, 0, 16000, 480000, 16000, T, EOT,
                                                      tokenizer);
    EXPECT_EQ(kept.first, 16000 + 480000);
    ASSERT_TRUE(kept.second);
    EXPECT_EQ(kept.second->size(), 2u);
}

TEST(SegmentSeekerTest, SkipSpecialTokensDecodesOnlyTextButKeepsAllTokens)
{
    SegmentSeeker seeker;
    SpellingTokenizer tokenizer;
    DecodingOptions options;
    options.skipSpecialTokens = true;
    const auto [seek, segments] = seeker.findSeekPointAndSegments(resultOf({at(0), 7, 8, at(1), at(1), 9, at(2), EOT}),
                                                                  options, 0, 0, 480000, 16000, T, EOT, tokenizer);
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 2u);
    EXPECT_EQ((*segments)[0].text, "<7><8>");
    EXPECT_EQ((*segments)[0].tokens, (std::vector<std::int64_t>{at(0), 7, 8, at(1)}));
    EXPECT_EQ((*segments)[1].text, "<9>");
    EXPECT_EQ(seek, 480000);
}
