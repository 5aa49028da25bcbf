#include "Platform/Media/FirstChannelDecoder.h"

#include "Platform/Media/AudioDecodeError.h"
#include "Platform/Media/MediaBackendModule.h"

#include <algorithm>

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

FloatSamples FirstChannelDecoder::decodeAll(std::stop_token stop)
{
    FloatSamples samples;
    d->decode([&samples](std::span<const float> piece) { std::copy(piece.begin(), piece.end(), samples.append(piece.size())); },
              stop);
    return samples;
}

void FirstChannelDecoder::decodeInPieces(const Piece &take, std::stop_token stop)
{
    d->decode(take, stop);
}
