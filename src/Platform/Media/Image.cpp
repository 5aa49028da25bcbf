#include "Platform/Media/Image.h"

#include "Platform/Core/BackendModule.h"
#include "Platform/Media/ImageCodecBackend.h"

#include <memory>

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

// The codec module, opened by the first image scaled or coded; nothing when
// it cannot be opened, which is said once: every image then fails as a
// refused one does.
const ImageCodecBackend *codec()
{
    return openModuleBackendOrLog<ImageCodecBackend>(LUMORA_IMAGE_CODEC_MODULE, imageCodecBackendEntryName,
                                                     "the image codecs", "ImageIO");
}

} // namespace

std::optional<Image> scaled(const Image &image, int width, int height)
{
    if (width < 1 || height < 1 || image.isNull())
        return std::nullopt;
    const ImageCodecBackend *backend = codec();
    if (!backend)
        return std::nullopt;
    Image result;
    result.width = width;
    result.height = height;
    result.bytesPerRow = width * 4;
    result.pixels.resize(std::size_t(result.bytesPerRow) * std::size_t(height));
    if (!backend->scale(image, result.pixels.data(), result.bytesPerRow, width, height))
        return std::nullopt;
    return result;
}

std::optional<Bytes> scaledJpeg(const Image &image, int width, int height, int quality)
{
    if (width < 1 || height < 1 || image.isNull())
        return std::nullopt;
    const ImageCodecBackend *backend = codec();
    if (!backend)
        return std::nullopt;
    // The scaled pixels are written in full before they are read: no zeroing
    // of a frame-sized buffer first.
    const int bytesPerRow = width * 4;
    const auto pixels = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(bytesPerRow) * std::size_t(height));
    if (!backend->scale(image, pixels.get(), bytesPerRow, width, height))
        return std::nullopt;
    return backend->encodeJpeg(pixels.get(), width, height, bytesPerRow, quality);
}

std::optional<Bytes> encodeJpeg(const Image &image, int quality)
{
    if (image.isNull())
        return std::nullopt;
    const ImageCodecBackend *backend = codec();
    if (!backend)
        return std::nullopt;
    return backend->encodeJpeg(image.pixels.data(), image.width, image.height, image.bytesPerRow, quality);
}

std::optional<Image> decode(const Bytes &bytes)
{
    if (bytes.empty())
        return std::nullopt;
    const ImageCodecBackend *backend = codec();
    if (!backend)
        return std::nullopt;
    return backend->decode(bytes);
}

} // namespace ImageIO
