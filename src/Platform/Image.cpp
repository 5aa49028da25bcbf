#include "Platform/Image.h"

#include <memory>
#include <turbojpeg.h>

extern "C" {
#include <libswscale/swscale.h>
}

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

struct ScaleDeleter
{
    void operator()(SwsContext *context) const { sws_freeContext(context); }
};

} // namespace

std::optional<Image> scaled(const Image &image, int width, int height)
{
    if (width < 1 || height < 1 || image.isNull())
        return std::nullopt;
    std::unique_ptr<SwsContext, ScaleDeleter> context(sws_getContext(image.width, image.height, AV_PIX_FMT_BGRA, width,
                                                                      height, AV_PIX_FMT_BGRA, SWS_AREA, nullptr,
                                                                      nullptr, nullptr));
    if (!context)
        return std::nullopt;
    Image result;
    result.width = width;
    result.height = height;
    result.bytesPerRow = width * 4;
    result.pixels.resize(std::size_t(result.bytesPerRow) * std::size_t(height));
    const std::uint8_t *sourcePlanes[1] = {image.pixels.data()};
    const int sourceStrides[1] = {image.bytesPerRow};
    std::uint8_t *targetPlanes[1] = {result.pixels.data()};
    const int targetStrides[1] = {result.bytesPerRow};
    if (sws_scale(context.get(), sourcePlanes, sourceStrides, 0, image.height, targetPlanes, targetStrides) != height)
        return std::nullopt;
    return result;
}

std::optional<Bytes> encodeJpeg(const Image &image, int quality)
{
    if (image.isNull())
        return std::nullopt;
    TurboHandle handle(tjInitCompress());
    if (!handle)
        return std::nullopt;
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    const int result = tjCompress2(handle.get(), image.pixels.data(), image.width, image.bytesPerRow, image.height,
                                   TJPF_BGRX, &buffer, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
    std::unique_ptr<unsigned char, decltype(&tjFree)> owned(buffer, &tjFree);
    if (result != 0 || !buffer)
        return std::nullopt;
    return Bytes(buffer, buffer + size);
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
    if (width <= 0 || height <= 0)
        return std::nullopt;
    Image image;
    image.width = width;
    image.height = height;
    image.bytesPerRow = width * 4;
    image.pixels.resize(std::size_t(image.bytesPerRow) * std::size_t(height));
    if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), image.pixels.data(), width, image.bytesPerRow, height,
                      TJPF_BGRA, TJFLAG_FASTDCT) != 0)
        return std::nullopt;
    return image;
}

} // namespace ImageIO
