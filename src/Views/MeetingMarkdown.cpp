#include "Views/MeetingMarkdown.h"

#include "Platform/Core/DateFormatting.h"
#include "Platform/Core/DurationFormatting.h"
#include "Storage/TimeFormatting.h"
#include "Views/MarkdownText.h"

#include <cmath>
#include <cstdint>

namespace MeetingMarkdown {

namespace {

// Whole seconds by truncation; a length that is no number or out of range
// counts as 0.
std::int64_t wholeSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 9.2e18)
        return 0;
    return static_cast<std::int64_t>(seconds);
}

} // namespace

std::string_view trimBlanks(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string format(const AudioSegmentRecord &recording, const std::vector<TranscriptRecord> &rows)
{
    std::vector<std::string> lines;
    if (const auto start = TimeFormatting::parseIso8601(recording.startTime)) {
        lines.emplace_back("# Meeting Transcript");
        lines.emplace_back();
        lines.push_back("**Date:** " + DateFormatting::format(*start, DateFormatting::longDateShortTimePattern));
        if (recording.duration) {
            const std::int64_t seconds = wholeSeconds(*recording.duration);
            lines.push_back("**Duration:** " + std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) +
                            "s");
        }
        lines.emplace_back();
        lines.emplace_back("---");
        lines.emplace_back();
    }

    std::string speaker;
    std::string blockTime;
    std::string blockText;
    const auto emit = [&] {
        lines.push_back("**" + MarkdownText::inlineText(speaker) + "** _(" + blockTime + ")_");
        lines.emplace_back();
        // The copied transcript keeps its words as spoken, markup included;
        // only the speaker's name, which sits inside bold marks, is escaped.
        lines.push_back(blockText);
        lines.emplace_back();
    };
    for (const TranscriptRecord &row : rows) {
        const std::string text(trimBlanks(row.text));
        if (row.speaker == speaker && !blockText.empty()) {
            blockText += "\n" + text;
            continue;
        }
        if (!blockText.empty())
            emit();
        speaker = row.speaker;
        blockText = text;
        blockTime = DurationFormatting::minutesAndSeconds(row.startOffset);
    }
    if (!blockText.empty())
        emit();

    std::string result;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            result += '\n';
        result += lines[i];
    }
    return result;
}

} // namespace MeetingMarkdown
