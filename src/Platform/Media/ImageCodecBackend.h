#pragma once

// ImageIO's interface to the module that holds the JPEG codec (libturbojpeg)
// and the vectorised scaler (libyuv). Frames are scaled and coded once capture
// runs or a stored frame is shown; the module loads with the first of them,
// after the status item is up.

#include "Platform/Core/Bytes.h"
#include "Platform/Media/Image.h"

#include <cstdint>
#include <optional>

class ImageCodecBackend
{
public:
    // Scales `image` into `target` (`height` rows of `targetBytesPerRow`
    // bytes) with area averaging; false when the scaler refuses.
    virtual bool scale(const Image &image, std::uint8_t *target, int targetBytesPerRow, int width,
                       int height) const = 0;
    // JPEG of BGRX pixels at quality 1 to 100; nothing when the encoder fails.
    virtual std::optional<Bytes> encodeJpeg(const std::uint8_t *pixels, int width, int height, int bytesPerRow,
                                            int quality) const = 0;
    // What ImageIO::decode documents, for bytes that are not empty.
    virtual std::optional<Image> decode(const Bytes &bytes) const = 0;

protected:
    ~ImageCodecBackend() = default;
};

// The module's one export: a function that returns its backend, which lives
// as long as the process.
inline constexpr const char *imageCodecBackendEntryName = "lumoraImageCodecBackend";
