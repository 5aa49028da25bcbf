#include "Platform/Media/VideoDecoder.h"

#include "Platform/Media/MediaBackendModule.h"
#include "Platform/Media/VideoError.h"

VideoDecoder::VideoDecoder(Bytes fileBytes)
    : d(MediaBackendModule::shared<VideoError>().openVideo(std::move(fileBytes)))
{
}

VideoDecoder::~VideoDecoder() = default;

int VideoDecoder::width() const
{
    return d->width();
}

int VideoDecoder::height() const
{
    return d->height();
}

Image VideoDecoder::frameAt(std::int64_t seconds)
{
    return d->frameAt(seconds);
}
