#include "Platform/Image.h"

#include "Platform/ScreenLimits.h"

#include <memory>
#include <new>
#include <turbojpeg.h>

#include <QImage>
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

// Our pixels seen as a QImage, without a copy (BGRA in memory is Qt's RGB32).
QImage wrap(const Image &image)
{
    return QImage(image.pixels.data(), image.width, image.height, image.bytesPerRow, QImage::Format_RGB32);
}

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

// Qt's smooth scaling averages the covered area and is vectorised.
QImage smoothlyScaled(const Image &image, int width, int height)
{
    return wrap(image).scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

std::optional<Image> scaled(const Image &image, int width, int height)
{
    if (width < 1 || height < 1 || image.isNull())
        return std::nullopt;
    const QImage small = smoothlyScaled(image, width, height);
    if (small.isNull())
        return std::nullopt;
    Image result;
    result.width = width;
    result.height = height;
    result.bytesPerRow = width * 4;
    result.pixels.resize(std::size_t(result.bytesPerRow) * std::size_t(height));
    for (int y = 0; y < height; ++y)
        std::memcpy(result.row(y), small.constScanLine(y), std::size_t(result.bytesPerRow));
    return result;
}

std::optional<Bytes> scaledJpeg(const Image &image, int width, int height, int quality)
{
    if (width < 1 || height < 1 || image.isNull())
        return std::nullopt;
    const QImage small = smoothlyScaled(image, width, height);
    if (small.isNull())
        return std::nullopt;
    return encodeJpegPixels(small.constBits(), width, height, int(small.bytesPerLine()), quality);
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
