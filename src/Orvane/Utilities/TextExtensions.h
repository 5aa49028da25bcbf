#pragma once

#include <string>
#include <vector>

struct TranscriptionSegment;

// Text, number, path and list helpers of the engine.
namespace TextExtensions {
// Removes "<", "|" and ">" from both ends; inner ones stay ("<|en|>" gives "en").
std::string trimmingSpecialTokenCharacters(const std::string &text);
// Lower case, "-" as a blank, punctuation removed, blank runs folded to one, ends trimmed.
std::string normalized(const std::string &text);
// Rounded to the number of decimal places, halves away from zero.
float rounded(float value, int places);
// A leading tilde becomes the home folder; a relative result is taken below
// the current directory.
std::string resolveAbsolutePath(const std::string &path);
// True when some segment has exactly the given segment's start.
bool contains(const std::vector<TranscriptionSegment> &segments, const TranscriptionSegment &segment);
}
