#pragma once

#include "Platform/Core/Clock.h"
#include "Platform/Media/Image.h"
#include "Storage/Records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The value types through which the search model hands hits and frames to the
// search window's views, with the texts the rows show for stored times and lengths.

// The order in which the store returns screen hits.
enum class SortOrder { recent, relevant };

// Which kinds of hit the results pane shows; never what is searched.
enum class ResultFilter { all, screens, transcripts };

namespace ResultFilters {
// Every filter, in menu order.
inline constexpr ResultFilter allCases[] = {ResultFilter::all, ResultFilter::screens, ResultFilter::transcripts};
// The filter's label, which the filter menu lists.
std::string text(ResultFilter filter);
// Only an exact, case-sensitive label yields a filter.
std::optional<ResultFilter> fromText(std::string_view text);
} // namespace ResultFilters

enum class ViewTab { search, meetings, starred };

// One frame: a screen-text hit or a frame of the timeline window. Its identity is
// the frame's row id.
struct SearchResultItem
{
    std::int64_t id = 0;
    std::string imagePath;
    std::string createdAt; // as stored
    std::optional<std::string> windowTitle;
    std::optional<std::string> appName;
    std::optional<std::string> snippet; // screen-text hits only, matches in <mark>…</mark>
    // Never filled: rows show their placeholder. Kept so views can read the field.
    std::optional<Image> thumbnail;
    // The words of the search that produced the item; the preview outlines lines
    // that contain one of them.
    std::vector<std::string> searchKeywords;
    std::optional<std::int64_t> chunkId;
    std::optional<int> frameIndex;

    static SearchResultItem fromSearchResult(const SearchResult &result, std::vector<std::string> keywords);
    static SearchResultItem fromFrame(const FrameRecord &frame, std::vector<std::string> keywords);

    // Today: "3:04 PM"; yesterday: "Yesterday, 3:04 PM"; this year: "Mar 2, 3:04 PM";
    // else "Mar 2, 2025, 3:04 PM". The stored text itself when it does not parse.
    std::string formattedTime(const Clock &clock = Clock::system()) const;
    // "Mar 2, 2026 at 3:04:05 PM", or the stored text when it does not parse.
    std::string formattedDateTime() const;
};

// One transcript hit; its identity is the transcript row's id.
struct TranscriptResultItem
{
    std::int64_t id = 0;
    std::int64_t audioSegmentId = 0;
    double startOffset = 0;
    double endOffset = 0;
    std::string text;
    std::optional<std::string> snippet;
    std::string segmentStartTime; // as stored
    std::string audioPath;
    std::optional<double> duration;
    std::string source;

    static TranscriptResultItem fromSearchResult(const TranscriptSearchResult &result);

    // "3/2/26, 3:04 PM", or the stored text when it does not parse.
    std::string formattedTime() const;
    // "m:ss" of the whole recording, minutes not rolled into hours; empty without a duration.
    std::string formattedDuration() const;
    // "m:ss" of the line's start.
    std::string formattedOffset() const;
};

// A session of screen hits shown as one row. `id` is "chunk-<chunk id>",
// "time-<10-minute span number>" or "frame-<frame id>".
struct SearchResultGroup
{
    std::string id;
    SearchResultItem representative; // the first hit in the store's order
    std::vector<SearchResultItem> allResults;
    int matchCount = 0;
};

// White space for searching is tab and the Unicode space separators; line breaks
// are not white space here.
namespace SearchText {
std::string trimmed(std::string_view text);
std::vector<std::string> words(std::string_view text);
} // namespace SearchText
