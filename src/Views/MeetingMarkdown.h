#pragma once

#include "Storage/Records.h"

#include <string>
#include <string_view>
#include <vector>

// The review window's copy of a recording as Markdown: a header with the date and
// length, then one block per run of consecutive rows of one speaker, each under
// the time of its first row, one row per line.
namespace MeetingMarkdown {

std::string format(const AudioSegmentRecord &recording, const std::vector<TranscriptRecord> &rows);

// The text without the blanks and tabs at either end (line breaks stay).
std::string_view trimBlanks(std::string_view text);

} // namespace MeetingMarkdown
