#include "Platform/Media/VideoEncoder.h"

#include "Platform/Media/MediaBackendModule.h"
#include "Platform/Media/VideoError.h"

VideoEncoder::VideoEncoder(const Settings &settings)
    : d(MediaBackendModule::shared<VideoError>().makeVideoEncoder(settings))
{
}

VideoEncoder::~VideoEncoder() = default;

bool VideoEncoder::loadCodecs()
{
    return MediaBackendModule::open(nullptr) != nullptr;
}

int VideoEncoder::width() const
{
    return d->width();
}

int VideoEncoder::height() const
{
    return d->height();
}

void VideoEncoder::start()
{
    d->start();
}

void VideoEncoder::append(const Image &image, std::int64_t seconds)
{
    d->append(image, seconds);
}

Bytes VideoEncoder::finish()
{
    return d->finish();
}
