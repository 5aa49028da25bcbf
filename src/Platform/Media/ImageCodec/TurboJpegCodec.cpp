#include "Platform/Media/ImageCodecBackend.h"

#include "Platform/Media/ScreenLimits.h"

#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <memory>
#include <new>

namespace {

struct TurboDeleter
{
    void operator()(void *handle) const { tjDestroy(handle); }
};
using TurboHandle = std::unique_ptr<void, TurboDeleter>;

class TurboJpegCodec final : public ImageCodecBackend
{
public:
    // libyuv's box filter: each output pixel is the average of the source area it
    // covers, so thin strokes of text fade evenly instead of vanishing, in vectorised
    // code on the calling thread alone (a screen of 1920 x 1080 in about a
    // millisecond). Down to half the size, which covers the frame store's 0.8,
    // libyuv filters bilinearly instead, which at that scale still mixes every
    // source pixel an output pixel covers.
    bool scale(const Image &image, std::uint8_t *target, int targetBytesPerRow, int width, int height) const override
    {
        return libyuv::ARGBScale(image.pixels.data(), image.bytesPerRow, image.width, image.height, target,
                                 targetBytesPerRow, width, height, libyuv::kFilterBox) == 0;
    }

    std::optional<Bytes> encodeJpeg(const std::uint8_t *pixels, int width, int height, int bytesPerRow,
                                    int quality) const override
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

    std::optional<Image> decode(const Bytes &bytes) const override
    {
        TurboHandle handle(tjInitDecompress());
        if (!handle)
            return std::nullopt;
        int width = 0;
        int height = 0;
        int subsampling = 0;
        int colorspace = 0;
        if (tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &width, &height, &subsampling,
                                &colorspace) != 0)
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
        if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), image.pixels.data(), width, image.bytesPerRow,
                          height, TJPF_BGRA, TJFLAG_FASTDCT) != 0)
            return std::nullopt;
        return image;
    }
};

} // namespace

extern "C" __attribute__((visibility("default"))) const ImageCodecBackend *lumoraImageCodecBackend()
{
    static const TurboJpegCodec backend;
    return &backend;
}
