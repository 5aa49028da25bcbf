#include "Orvane/Core/Constants.h"
#include "Orvane/Core/Text/SegmentSeeker.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Support/WordPerTokenTokenizer.h"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

namespace {
constexpr std::int64_t EOT = 50, T = 100;

// Every text token is one word spelt " w<id>"; specials stay out of words.
class WordTokenizer : public WordPerTokenTokenizer
{
public:
    WordTokenizer() : WordPerTokenTokenizer(SpecialTokens{EOT, 52, 53, 54, EOT, 55, 56, T, 57, 58, 1}) {}
};

MLMultiArray matrixOf(const std::vector<std::vector<float>> &rows)
{
    MLMultiArray matrix({std::int64_t(rows.size()), std::int64_t(rows.front().size())}, MLMultiArrayDataType::float16);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c)
            matrix.setValue(std::int64_t(r * rows[r].size() + c), rows[r][c]);
    return matrix;
}

WordTiming word(std::string text, float start, float end, std::vector<std::int64_t> tokens = {1})
{
    return WordTiming{std::move(text), std::move(tokens), start, end, 0.9f};
}

std::vector<std::string> textsOf(const std::vector<WordTiming> &words)
{
    std::vector<std::string> texts;
    for (const WordTiming &w : words)
        texts.push_back(w.word);
    return texts;
}

std::string segmentingMessage(const std::function<void()> &call)
{
    try {
        call();
    } catch (const WhisperError &error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::segmentingFailed);
        return error.message();
    }
    return "no error";
}
} // namespace

TEST(WordTimestampsTest, TimeWarpingFollowsTheHeaviestPathAndBreaksTiesLeft)
{
    // At (2, 2) all three neighbours cost the same: the path goes left, not diagonally.
    const auto path = SegmentSeeker::dynamicTimeWarping(matrixOf({{1, 0, 0}, {0, 0, 1}}));
    EXPECT_EQ(path.textIndices, (std::vector<std::int64_t>{0, 1, 1, 1}));
    EXPECT_EQ(path.timeIndices, (std::vector<std::int64_t>{0, 0, 1, 2}));

    // Even on the identity the ties turn every diagonal step after the first into up and left.
    const auto identity = SegmentSeeker::dynamicTimeWarping(matrixOf({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    EXPECT_EQ(identity.textIndices, (std::vector<std::int64_t>{0, 1, 1, 2, 2}));
    EXPECT_EQ(identity.timeIndices, (std::vector<std::int64_t>{0, 0, 1, 1, 2}));
    // A clearly better diagonal is taken.
    const auto diagonal = SegmentSeeker::dynamicTimeWarping(matrixOf({{1, -1}, {-1, 1}}));
    EXPECT_EQ(diagonal.textIndices, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(diagonal.timeIndices, (std::vector<std::int64_t>{0, 1}));

    EXPECT_EQ(segmentingMessage([] { SegmentSeeker::dynamicTimeWarping(MLMultiArray({1, 2, 3}, MLMultiArrayDataType::float16)); }),
              "Invalid alignment matrix shape");
}

TEST(WordTimestampsTest, DurationLimitsAndSentenceClipping)
{
    const auto [median, maxDuration] = SegmentSeeker::calculateWordDurationConstraints(
        {word("a", 0, 0.2f), word("b", 1, 1.4f), word("c", 2, 2), word("d", 3, 4)});
    EXPECT_NEAR(median, 0.4f, 1e-6);
    EXPECT_NEAR(maxDuration, 0.8f, 1e-6);
    EXPECT_EQ(SegmentSeeker::calculateWordDurationConstraints({}), (std::pair<float, float>{0, 0}));
    EXPECT_NEAR(SegmentSeeker::calculateWordDurationConstraints({word("a", 0, 3)}).first, 0.7f, 1e-6);

    const auto clipped = SegmentSeeker::truncateLongWordsAtSentenceBoundaries(
        {word("a", 0, 0.5f), word(".", 1, 3), word("b", 3, 5), word("c", 5, 7)}, 0.8f);
    EXPECT_NEAR(clipped[1].end, 1.8f, 1e-6); // the mark is cut
    EXPECT_NEAR(clipped[2].start, 4.2f, 1e-6); // the word after it starts later
    EXPECT_EQ(clipped[3].start, 5.0f); // no mark near: unchanged
    // The first word is never clipped.
    EXPECT_EQ(SegmentSeeker::truncateLongWordsAtSentenceBoundaries({word(".", 0, 3)}, 0.8f)[0].end, 3.0f);
}

TEST(WordTimestampsTest, PunctuationJoinsItsNeighbours)
{
    const std::string pre = Constants::defaultPrependPunctuations;
    const std::string app = Constants::defaultAppendPunctuations;
    struct Case
    {
        std::string name;
        std::vector<WordTiming> input;
        std::vector<WordTiming> expected;
    };
    const std::vector<Case> cases = {
        {"opening parenthesis", {word(" (", 0, 0.1f, {1}), word(" hello", 0.2f, 0.5f, {2})},
         {word(" ( hello", 0.2f, 0.5f, {1, 2})}},
        {"comma", {word(" hello", 0, 0.5f, {2}), word(",", 0.5f, 0.6f, {3})}, {word(" hello,", 0, 0.5f, {2, 3})}},
        {"lone comma", {word(",", 0, 0.1f, {3})}, {}},
        {"two openings in a row",
         {word(" (", 0, 0.1f, {1}), word(" \"", 0.1f, 0.2f, {4}), word(" hello", 0.3f, 0.6f, {2})},
         {word(" ( \" hello", 0.3f, 0.6f, {1, 4, 2})}},
        {"full stop and closing quotation mark",
         {word(" hello", 0, 0.5f, {2}), word(".", 0.5f, 0.6f, {3}), word("\u201d", 0.6f, 0.7f, {5})},
         {word(" hello.\u201d", 0, 0.5f, {2, 3, 5})}},
        {"opening only", {word(" (", 0, 0.1f, {1})}, {}},
        {"plain words", {word(" a", 0, 0.1f, {1}), word(" b", 0.1f, 0.2f, {2})},
         {word(" a", 0, 0.1f, {1}), word(" b", 0.1f, 0.2f, {2})}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SegmentSeeker::mergePunctuations(c.input, pre, app), c.expected)
            << c.name << ": " << ::testing::PrintToString(textsOf(SegmentSeeker::mergePunctuations(c.input, pre, app)));
}

TEST(WordTimestampsTest, SegmentRulesMoveWordAndSegmentEdges)
{
    WordTokenizer tokenizer;
    TranscriptionSegment segment;
    segment.start = 10;
    segment.end = 14;
    segment.tokens = {T, 1, 2, T + 200};

    struct Case
    {
        std::string name;
        std::vector<WordTiming> words;
        float lastSpeech;
        float segmentStart, segmentEnd, w0Start, w0End, w1Start, w1End;
    };
    const std::vector<Case> cases = {
        // After a long pause a 3 s first word keeps at most max before its end.
        {"pause", {word(" a", 10, 13, {1}), word(" b", 13, 13.5f, {2})}, 5, 12, 13.5f, 12, 13, 13, 13.5f},
        // A long second word moves the boundary between the two words.
        {"pause, long second word", {word(" a", 10, 13, {1}), word(" b", 13, 15, {2})}, 5, 13, 15, 13, 14, 14, 15},
        // A first word starting well before the segment is pulled in; a last
        // word running well past it is cut back.
        {"segment edges", {word(" a", 9, 10.4f, {1}), word(" b", 13, 15, {2})}, 9, 10, 14, 9.9f, 10.4f, 13, 14},
    };
    for (const Case &c : cases) {
        const auto out = SegmentSeeker::updateSegmentsWithWordTimings({segment}, c.words, 0, c.lastSpeech, 0.5f, 1.0f,
                                                                      tokenizer);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_TRUE(out[0].words);
        ASSERT_EQ(out[0].words->size(), 2u) << c.name;
        const auto &w = *out[0].words;
        EXPECT_NEAR(out[0].start, c.segmentStart, 1e-4) << c.name;
        EXPECT_NEAR(out[0].end, c.segmentEnd, 1e-4) << c.name;
        EXPECT_NEAR(w[0].start, c.w0Start, 1e-4) << c.name;
        EXPECT_NEAR(w[0].end, c.w0End, 1e-4) << c.name;
        EXPECT_NEAR(w[1].start, c.w1Start, 1e-4) << c.name;
        EXPECT_NEAR(w[1].end, c.w1End, 1e-4) << c.name;
        EXPECT_NEAR(w[0].probability, 0.9f, 1e-6);
    }
}

TEST(WordTimestampsTest, AddWordTimestampsTimesEveryWordOrLeavesTheWindowAlone)
{
    WordTokenizer tokenizer;
    SegmentSeeker seeker;
    TranscriptionSegment segment;
    segment.start = 0;
    segment.end = 0.06f;
    segment.tokens = {1, 2, 3};
    segment.tokenLogProbs = {{{1, 0.0f}}, {{2, 0.0f}}, {{3, 0.0f}}};
    // Three tokens over four frames; with ties going left the path jumps to
    // the second token at frame 0 and to the third at frame 1.
    const MLMultiArray weights = matrixOf({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 1}});
    const auto out = seeker.addWordTimestamps({segment}, weights, tokenizer, 0, Constants::defaultPrependPunctuations,
                                              Constants::defaultAppendPunctuations, 0);
    ASSERT_TRUE(out[0].words);
    ASSERT_EQ(out[0].words->size(), 3u);
    EXPECT_EQ((*out[0].words)[1].word, " w2");
    EXPECT_NEAR((*out[0].words)[1].start, 0.0f, 1e-6);
    EXPECT_NEAR((*out[0].words)[1].end, 0.02f, 1e-6);
    EXPECT_NEAR((*out[0].words)[2].start, 0.02f, 1e-6);
    EXPECT_NEAR((*out[0].words)[2].end, 0.06f, 1e-6);
    EXPECT_EQ((*out[0].words)[2].probability, 1.0f);

    // A token whose dictionary lacks its own id shortens the log-probability
    // list: words stop at the first that reaches past it.
    TranscriptionSegment missing = segment;
    missing.tokenLogProbs[1] = {{7, -1.0f}};
    const auto partial = seeker.addWordTimestamps({missing}, weights, tokenizer, 0, "", "", 0);
    ASSERT_TRUE(partial[0].words);
    EXPECT_EQ(partial[0].words->size(), 2u);

    EXPECT_TRUE(seeker.addWordTimestamps({}, weights, tokenizer, 0, "", "", 0).empty());
    TranscriptionSegment empty;
    EXPECT_EQ(seeker.addWordTimestamps({empty}, weights, tokenizer, 0, "", "", 0),
              (std::vector<TranscriptionSegment>{empty}));
    EXPECT_EQ(segmentingMessage([&] {
                  seeker.addWordTimestamps({segment}, MLMultiArray({}, MLMultiArrayDataType::float32), tokenizer, 0,
                                           "", "", 0);
              }),
              "Invalid shape in alignmentWeights");
}
