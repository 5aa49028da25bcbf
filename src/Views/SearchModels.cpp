#include "Views/SearchModels.h"

#include "Platform/Core/DateFormatting.h"
#include "Platform/Core/DurationFormatting.h"
#include "Platform/Core/UnicodeText.h"
#include "Storage/TimeFormatting.h"



namespace ResultFilters {

std::string text(ResultFilter filter)
{
    switch (filter) {
    case ResultFilter::all:
        return "Screens & Transcripts";
    case ResultFilter::screens:
        return "Screens";
    case ResultFilter::transcripts:
        return "Transcripts";
    }
    return {};
}

std::optional<ResultFilter> fromText(std::string_view label)
{
    for (ResultFilter filter : allCases) {
        if (text(filter) == label)
            return filter;
    }
    return std::nullopt;
}

} // namespace ResultFilters

SearchResultItem SearchResultItem::fromSearchResult(const SearchResult &result, std::vector<std::string> keywords)
{
    SearchResultItem item;
    item.id = result.frameId;
    item.imagePath = result.imagePath;
    item.createdAt = result.createdAt;
    item.windowTitle = result.windowTitle;
    item.appName = result.appName;
    item.snippet = result.snippet;
    item.searchKeywords = std::move(keywords);
    item.chunkId = result.chunkId;
    item.frameIndex = result.frameIndex;
    return item;
}

SearchResultItem SearchResultItem::fromFrame(const FrameRecord &frame, std::vector<std::string> keywords)
{
    SearchResultItem item;
    item.id = frame.id;
    item.imagePath = frame.imagePath;
    item.createdAt = frame.createdAt;
    item.windowTitle = frame.windowTitle;
    item.appName = frame.appName;
    item.searchKeywords = std::move(keywords);
    item.chunkId = frame.chunkId;
    item.frameIndex = frame.frameIndex;
    return item;
}

std::string SearchResultItem::formattedTime(const Clock &clock) const
{
    const auto time = TimeFormatting::parseIso8601(createdAt);
    if (!time)
        return createdAt;
    const auto now = clock.now();
    const DateFormatting::LocalDay day = DateFormatting::localDay(*time);
    if (day == DateFormatting::localDay(now))
        return DateFormatting::format(*time, DateFormatting::shortTimePattern);
    if (day == DateFormatting::localDayAdding(now, -1))
        return DateFormatting::format(*time, "'Yesterday,' h:mm a");
    if (day.year == DateFormatting::localDay(now).year)
        return DateFormatting::format(*time, "MMM d, h:mm a");
    return DateFormatting::format(*time, "MMM d, yyyy, h:mm a");
}

std::string SearchResultItem::formattedDateTime() const
{
    const auto time = TimeFormatting::parseIso8601(createdAt);
    return time ? DateFormatting::format(*time, DateFormatting::mediumDateTimePattern) : createdAt;
}

TranscriptResultItem TranscriptResultItem::fromSearchResult(const TranscriptSearchResult &result)
{
    TranscriptResultItem item;
    item.id = result.transcriptId;
    item.audioSegmentId = result.audioSegmentId;
    item.startOffset = result.startOffset;
    item.endOffset = result.endOffset;
    item.text = result.text;
    item.snippet = result.snippet;
    item.segmentStartTime = result.segmentStartTime;
    item.audioPath = result.audioPath;
    item.duration = result.segmentDuration;
    item.source = result.source;
    return item;
}

std::string TranscriptResultItem::formattedTime() const
{
    const auto time = TimeFormatting::parseIso8601(segmentStartTime);
    return time ? DateFormatting::format(*time, DateFormatting::shortDateTimePattern) : segmentStartTime;
}

std::string TranscriptResultItem::formattedDuration() const
{
    return duration ? DurationFormatting::minutesAndSeconds(*duration) : std::string();
}

std::string TranscriptResultItem::formattedOffset() const
{
    return DurationFormatting::minutesAndSeconds(startOffset);
}

namespace SearchText {
namespace {

bool isSearchSpace(char32_t c)
{
    return c == '\t' || UnicodeText::isSpaceSeparator(c);
}

// Calls `piece(begin, end)` for each maximal run of non-space code points.
template<typename Piece>
void forEachWord(std::string_view text, Piece piece)
{
    std::size_t at = 0;
    std::optional<std::size_t> wordStart;
    while (at < text.size()) {
        const std::size_t start = at;
        const UnicodeText::Step step = UnicodeText::decode(text, at);
        at = step.next;
        // Bytes that are not UTF-8 belong to a word: they are not space.
        const bool space = step.codePoint && isSearchSpace(*step.codePoint);
        if (space && wordStart) {
            piece(*wordStart, start);
            wordStart.reset();
        } else if (!space && !wordStart) {
            wordStart = start;
        }
    }
    if (wordStart)
        piece(*wordStart, text.size());
}

} // namespace

std::string trimmed(std::string_view text)
{
    std::optional<std::size_t> first;
    std::size_t last = 0;
    forEachWord(text, [&](std::size_t begin, std::size_t end) {
        if (!first)
            first = begin;
        last = end;
    });
    return first ? std::string(text.substr(*first, last - *first)) : std::string();
}

std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> result;
    forEachWord(text, [&](std::size_t begin, std::size_t end) { result.emplace_back(text.substr(begin, end - begin)); });
    return result;
}

} // namespace SearchText
