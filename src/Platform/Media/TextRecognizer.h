#pragma once

#include "Platform/Media/Image.h"

#include <optional>
#include <string>
#include <vector>

// One recognised line of text: its best reading, the engine's confidence (0 to 100)
// and its box in normalised image coordinates (fractions of the image's width and
// height, origin at the lower-left corner, y upward; x, y is the lower-left corner).
struct TextObservation
{
    std::string text;
    float confidence = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// Line-level text recognition over Tesseract's LSTM engine. The accurate level uses
// the bundled best_int English model, the fast level the system's English model.
// Each thread keeps engines of its own, made on first use and kept for the life of
// the thread, so concurrent calls on different threads never share an engine.
namespace TextRecognizer {

enum class Level { accurate, fast };

// The lines of the image, top to bottom as the engine finds them; an empty list when
// it holds no text; nothing when the engine cannot be started or fails.
std::optional<std::vector<TextObservation>> recognize(const Image &image, Level level, bool languageCorrection);

} // namespace TextRecognizer
