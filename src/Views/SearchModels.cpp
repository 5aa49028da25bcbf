#include "Views/SearchModels.h"

#include "Platform/DateFormatting.h"
#include "Platform/DurationFormatting.h"
#include "Storage/TimeFormatting.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>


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

bool isSearchSpace(UChar32 c)
{
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

// Calls `piece(begin, end)` for each maximal run of non-space code points.
template<typename Piece>
void forEachWord(std::string_view text, Piece piece)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t at = 0;
    int32_t wordStart = -1;
    while (at < length) {
        const int32_t start = at;
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        // Bytes that are not UTF-8 (c < 0) belong to a word: they are not space.
        const bool space = c >= 0 && isSearchSpace(c);
        if (space && wordStart >= 0) {
            piece(wordStart, start);
            wordStart = -1;
        } else if (!space && wordStart < 0) {
            wordStart = start;
        }
    }
    if (wordStart >= 0)
        piece(wordStart, length);
}

} // namespace

std::string trimmed(std::string_view text)
{
    int32_t first = -1;
    int32_t last = 0;
    forEachWord(text, [&](int32_t begin, int32_t end) {
        if (first < 0)
            first = begin;
        last = end;
    });
    return first < 0 ? std::string() : std::string(text.substr(first, last - first));
}

std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> result;
    forEachWord(text, [&](int32_t begin, int32_t end) { result.emplace_back(text.substr(begin, end - begin)); });
    return result;
}

} // namespace SearchText
