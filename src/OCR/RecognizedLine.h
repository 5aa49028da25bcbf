#pragma once

#include <optional>
#include <string>
#include <vector>

// A rectangle in normalised image coordinates: fractions of the image's width and
// height, origin at the lower-left corner, y upward; x, y is the lower-left corner.
struct NormalizedRect
{
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    friend bool operator==(const NormalizedRect &, const NormalizedRect &) = default;
};

// One recognised line: its best reading and its box.
struct RecognizedLine
{
    std::string text;
    NormalizedRect bounds;

    friend bool operator==(const RecognizedLine &, const RecognizedLine &) = default;
};

// No value: the request failed. An empty list: recognition ran and found no text.
using RecognitionResult = std::optional<std::vector<RecognizedLine>>;
