#include "Platform/Image.h"

#include "Platform/ScreenLimits.h"

#include <memory>
#include <new>

#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <cstring>

Image Image::filled(int width, int height, std::uint8_t blue, std::uint8_t green, std::uint8_t red)
{
    Image image;
    image.width = width;
    image.height = height;
    image.bytesPerRow = width * 4;
    image.pixels.resize(std::size_t(image.bytesPerRow) * std::size_t(height));
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = blue;
        image.pixels[i + 1] = green;
        image.pixels[i + 2] = red;
        image.pixels[i + 3] = 0xff;
    }
    return image;
}

namespace ImageIO {
namespace {

struct TurboDeleter
{
    void operator()(void *handle) const { tjDestroy(handle); }
};
using TurboHandle = std::unique_ptr<void, TurboDeleter>;

} // namespace

namespace {

std::optional<Bytes> encodeJpegPixels(const std::uint8_t *pixels, int width, int height, int bytesPerRow, int quality)
{
    TurboHandle handle(tjInitCompress());
    if (!handle)
        return std::nullopt;
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    const int result = tjCompress2(handle.get(), pixels, width, bytesPerRow, height, TJPF_BGRX, &buffer, &size,
                                   TJSAMP_420, quality, TJFLAG_FASTDCT);
    std::unique_ptr<unsigned char, decltype(&tjFree)> owned(buffer, &tjFree);
    if (result != 0 || !buffer)
        return std::nullopt;
    return Bytes(buffer, buffer + size);
}

// libyuv's box filter: each output pixel is the average of the source area it
// covers, so thin strokes of text fade evenly instead of vanishing, in vectorised
// code on the calling thread alone (a screen of 1920 x 1080 in about a
// millisecond). Down to half the size, which covers the frame store's 0.8,
// libyuv filters bilinearly instead, which at that scale still mixes every
// source pixel an output pixel covers.
bool scaleInto(const Image &image, std::uint8_t *target, int targetBytesPerRow, int width, int height)
{
    return libyuv::ARGBScale(image.pixels.data(), image.bytesPerRow, image.width, image.height, target,
                             targetBytesPerRow, width, height, libyuv::kFilterBox) == 0;
}

} // namespace

std::optional<Image> scaled(const Image &image, int width, int height)
{
    if (width < 1 || height < 1 || image.isNull())
        return std::nullopt;
    Image result;
    result.width = width;
    result.height = height;
    result.bytesPerRow = width * 4;
    result.pixels.resize(std::size_t(result.bytesPerRow) * std::size_t(height));
    if (!scaleInto(image, result.pixels.data(), result.bytesPerRow, width, height))
        return std::nullopt;
    return result;
}

std::optional<Bytes> scaledJpeg(const Image &image, int width, int height, int quality)
{
    if (width < 1 || height < 1 || image.isNull())
        return std::nullopt;
    // The scaled pixels are written in full before they are read: no zeroing
    // of a frame-sized buffer first.
    const int bytesPerRow = width * 4;
    const auto pixels = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(bytesPerRow) * std::size_t(height));
    if (!scaleInto(image, pixels.get(), bytesPerRow, width, height))
        return std::nullopt;
    return encodeJpegPixels(pixels.get(), width, height, bytesPerRow, quality);
}

std::optional<Bytes> encodeJpeg(const Image &image, int quality)
{
    if (image.isNull())
        return std::nullopt;
    return encodeJpegPixels(image.pixels.data(), image.width, image.height, image.bytesPerRow, quality);
}

std::optional<Image> decode(const Bytes &bytes)
{
    if (bytes.empty())
        return std::nullopt;
    TurboHandle handle(tjInitDecompress());
    if (!handle)
        return std::nullopt;
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &width, &height, &subsampling, &colorspace) != 0)
        return std::nullopt;
    // The header alone decides the allocation: a size no screen has is refused first.
    if (!ScreenLimits::fits(width, height))
        return std::nullopt;
    Image image;
    image.width = width;
    image.height = height;
    image.bytesPerRow = width * 4;
    try {
        image.pixels.resize(std::size_t(image.bytesPerRow) * std::size_t(height));
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
    if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), image.pixels.data(), width, image.bytesPerRow, height,
                      TJPF_BGRA, TJFLAG_FASTDCT) != 0)
        return std::nullopt;
    return image;
}

} // namespace ImageIO
