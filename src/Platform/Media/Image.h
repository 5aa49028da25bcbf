#pragma once

#include "Platform/Core/Bytes.h"

#include <cstdint>
#include <optional>

// A picture in memory: 8-bit BGRA rows (the X server's own order), alpha opaque.
struct Image
{
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    Bytes pixels;

    bool isNull() const { return width <= 0 || height <= 0 || pixels.empty(); }
    std::uint8_t *row(int y) { return pixels.data() + std::size_t(y) * std::size_t(bytesPerRow); }
    const std::uint8_t *row(int y) const { return pixels.data() + std::size_t(y) * std::size_t(bytesPerRow); }

    // An opaque image of one colour (blue, green, red).
    static Image filled(int width, int height, std::uint8_t blue = 0, std::uint8_t green = 0, std::uint8_t red = 0);
};

namespace ImageIO {

// Scales with area averaging (a box filter, vectorised, on the calling thread
// alone); nothing for a size below 1.
std::optional<Image> scaled(const Image &image, int width, int height);

// Scales and encodes as JPEG in one go.
std::optional<Bytes> scaledJpeg(const Image &image, int width, int height, int quality);

// JPEG at quality 1 to 100; nothing when the encoder fails.
std::optional<Bytes> encodeJpeg(const Image &image, int quality);

// Decodes a JPEG file's bytes; nothing when they are no JPEG image or claim a
// size larger than any screen (ScreenLimits), which is refused before allocating.
std::optional<Image> decode(const Bytes &bytes);

} // namespace ImageIO
