#include "Platform/FirstChannelDecoder.h"

#include "Platform/AudioDecodeError.h"
#include "Platform/MediaBackendModule.h"

FirstChannelDecoder::FirstChannelDecoder(const std::filesystem::path &file)
    : d(MediaBackendModule::shared<AudioDecodeError>().openFirstChannel(file))
{
}

FirstChannelDecoder::~FirstChannelDecoder() = default;

double FirstChannelDecoder::sampleRate() const
{
    return d->sampleRate();
}

int FirstChannelDecoder::channelCount() const
{
    return d->channelCount();
}

FloatSamples FirstChannelDecoder::decodeAll()
{
    return d->decodeAll();
}
