#pragma once

#include "Platform/NormalizedRect.h"

#include <optional>
#include <string>
#include <vector>

// One recognised line: its best reading and its box.
struct RecognizedLine
{
    std::string text;
    NormalizedRect bounds;

    friend bool operator==(const RecognizedLine &, const RecognizedLine &) = default;
};

// No value: the request failed. An empty list: recognition ran and found no text.
using RecognitionResult = std::optional<std::vector<RecognizedLine>>;
