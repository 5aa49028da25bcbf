#pragma once

#include "Platform/Media/Image.h"

#include <map>
#include <string>

// How well text recognised from one rendering of a screen agrees with another:
// the measure the chunk and frame-store benchmarks report for legibility.
namespace RecognitionAgreement {

// The words of the text recognised in an image (the accurate level, as the
// backfill reads stored frames), as a multiset.
std::map<std::string, int> recognisedWords(const Image &image);

// Twice the shared words over all words (1 = the same text).
double agreement(const std::map<std::string, int> &a, const std::map<std::string, int> &b);

} // namespace RecognitionAgreement
