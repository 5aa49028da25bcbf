#pragma once

#include <cstdint>

// The largest picture a frame can come from: one monitor, at most 16384 pixels on
// a side and at most 8192 x 8192 pixels in all (an 8K panel is 7680 x 4320, the
// widest panels 10240 x 4320). Whatever claims more is damaged or hostile: the
// image decoder and the recognition worker refuse it before allocating for it.
namespace ScreenLimits {

constexpr std::int64_t maxSide = 16384;
constexpr std::int64_t maxPixels = std::int64_t(8192) * 8192;
// 4 bytes per pixel: 256 MiB.
constexpr std::int64_t maxImageBytes = maxPixels * 4;

constexpr bool fits(std::int64_t width, std::int64_t height)
{
    return width > 0 && height > 0 && width <= maxSide && height <= maxSide && width * height <= maxPixels;
}

} // namespace ScreenLimits
