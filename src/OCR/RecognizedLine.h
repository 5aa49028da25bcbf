#pragma once

#include "Platform/Core/NormalizedRect.h"
#include "Storage/Records.h"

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

// The lines as the store keeps them, in the same order.
inline std::vector<OcrBound> storedLines(const std::vector<RecognizedLine> &lines)
{
    std::vector<OcrBound> stored;
    stored.reserve(lines.size());
    for (const RecognizedLine &line : lines)
        stored.push_back({line.text, line.bounds});
    return stored;
}
