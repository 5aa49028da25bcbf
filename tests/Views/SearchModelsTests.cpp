#include "InMemorySearchStore.h"

#include "Views/SearchModels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Berlin is one hour ahead of UTC in March; "now" is 13:00 local on 2 March 2026.
const TimePoint now = utc("2026-03-02T12:00:00Z");

SearchResultItem itemAt(const std::string &createdAt)
{
    SearchResultItem item;
    item.createdAt = createdAt;
    return item;
}

TEST(SearchResultItemTest, FormattedTimeFollowsTheLocalCalendar)
{
    const ManualClock clock(now);
    const struct
    {
        const char *createdAt;
        const char *shown;
    } cases[] = {
        {"2026-03-02T11:58:07Z", "12:58 PM"},
        // The previous UTC date but today's local date.
        {"2026-03-01T23:30:00Z", "12:30 AM"},
        {"2026-03-01T22:59:00Z", "Yesterday, 11:59 PM"},
        {"2026-01-15T09:00:00Z", "Jan 15, 10:00 AM"},
        {"2025-12-31T15:00:00Z", "Dec 31, 2025, 4:00 PM"},
        {"2026-03-02T10:00:00+05:00", "6:00 AM"},
        // Not an internet date-time: shown as stored.
        {"2026-03-02 14:05:00", "2026-03-02 14:05:00"},
        {"2026-03-02T14:05:00.250Z", "2026-03-02T14:05:00.250Z"},
        {"2026-03-02T14:05:00", "2026-03-02T14:05:00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(itemAt(c.createdAt).formattedTime(clock), c.shown) << c.createdAt;
}

TEST(SearchResultItemTest, FormattedDateTimeAndTranscriptTime)
{
    EXPECT_EQ(itemAt("2026-03-02T12:04:05Z").formattedDateTime(), "Mar 2, 2026 at 1:04:05 PM");
    EXPECT_EQ(itemAt("2026-03-02 14:05:00").formattedDateTime(), "2026-03-02 14:05:00");

    TranscriptResultItem transcript;
    transcript.segmentStartTime = "2026-03-02T12:04:05Z";
    EXPECT_EQ(transcript.formattedTime(), "3/2/26, 1:04 PM");
    transcript.segmentStartTime = "yesterday";
    EXPECT_EQ(transcript.formattedTime(), "yesterday");
}

TEST(TranscriptResultItemTest, DurationAndOffsetTexts)
{
    const struct
    {
        std::optional<double> seconds;
        const char *shown;
    } cases[] = {
        {59.9, "0:59"}, {3725, "62:05"}, {0, "0:00"},        {600.5, "10:00"},
        {-65, "0:00"},  {NAN, "0:00"},    {INFINITY, "0:00"}, {std::nullopt, ""},
    };
    for (const auto &c : cases) {
        TranscriptResultItem item;
        item.duration = c.seconds;
        EXPECT_EQ(item.formattedDuration(), c.shown) << (c.seconds ? *c.seconds : -1);
        if (c.seconds) {
            item.startOffset = *c.seconds;
            EXPECT_EQ(item.formattedOffset(), c.shown);
        }
    }
}

TEST(SearchResultItemTest, BuiltFromStoreRows)
{
    SearchResult hit;
    hit.frameId = 7;
    hit.createdAt = "2026-03-02T12:00:00Z";
    hit.imagePath = "a.jpg";
    hit.appName = "Mail";
    hit.snippet = "<mark>invoice</mark> due";
    hit.chunkId = 3;
    hit.frameIndex = 12;
    const SearchResultItem item = SearchResultItem::fromSearchResult(hit, {"invoice"});
    EXPECT_EQ(item.id, 7);
    EXPECT_EQ(item.snippet, hit.snippet);
    EXPECT_EQ(item.chunkId, 3);
    EXPECT_EQ(item.frameIndex, 12);
    EXPECT_EQ(item.searchKeywords, std::vector<std::string>{"invoice"});
    EXPECT_FALSE(item.thumbnail);

    const SearchResultItem frame = SearchResultItem::fromFrame(frameAt(9, now), {});
    EXPECT_EQ(frame.id, 9);
    EXPECT_FALSE(frame.snippet);

    TranscriptSearchResult line;
    line.transcriptId = 4;
    line.audioSegmentId = 2;
    line.startOffset = 61;
    line.segmentDuration = 125;
    line.text = "the invoice";
    const TranscriptResultItem transcript = TranscriptResultItem::fromSearchResult(line);
    EXPECT_EQ(transcript.id, 4);
    EXPECT_EQ(transcript.audioSegmentId, 2);
    EXPECT_EQ(transcript.formattedDuration(), "2:05");
    EXPECT_EQ(transcript.formattedOffset(), "1:01");
}

TEST(ResultFilterTest, LabelsAndExactParsing)
{
    EXPECT_EQ(ResultFilters::text(ResultFilter::all), "Screens & Transcripts");
    EXPECT_EQ(ResultFilters::text(ResultFilter::screens), "Screens");
    EXPECT_EQ(ResultFilters::text(ResultFilter::transcripts), "Transcripts");
    for (ResultFilter filter : ResultFilters::allCases)
        EXPECT_EQ(ResultFilters::fromText(ResultFilters::text(filter)), filter);
    for (const char *other : {"screens", "All", "", "Screens ", "Transcripts & Screens"})
        EXPECT_FALSE(ResultFilters::fromText(other)) << other;
}

TEST(SearchTextTest, SplitsAtTabsAndSpaceSeparatorsOnly)
{
    using Words = std::vector<std::string>;
    const struct
    {
        const char *text;
        Words words;
        const char *trimmed;
    } cases[] = {
        {"  Error\tlog   error ", {"Error", "log", "error"}, "Error\tlog   error"},
        {"", {}, ""},
        {" \t \xC2\xA0", {}, ""},
        // No-break, ideographic and narrow no-break spaces separate words.
        {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xAF" "d", {"a", "b", "c", "d"}, "a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xAF" "d"},
        // Line breaks are not white space here.
        {"\nfoo bar\r\n", {"\nfoo", "bar\r\n"}, "\nfoo bar\r\n"},
        {"say \"hi\"", {"say", "\"hi\""}, "say \"hi\""},
        {"caf\xC3\xA9  ", {"caf\xC3\xA9"}, "caf\xC3\xA9"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SearchText::words(c.text), c.words) << c.text;
        EXPECT_EQ(SearchText::trimmed(c.text), c.trimmed) << c.text;
    }
}

} // namespace
