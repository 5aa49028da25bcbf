#include "Platform/Media/AudioDecoder.h"

#include "Platform/Media/AudioDecodeError.h"
#include "Platform/Media/MediaBackendModule.h"

AudioDecoder::AudioDecoder(const std::filesystem::path &file, AudioFormat output)
    : d(MediaBackendModule::shared<AudioDecodeError>().openAudio(file, output))
{
}

AudioDecoder::AudioDecoder(Bytes fileBytes, AudioFormat output)
    : d(MediaBackendModule::shared<AudioDecodeError>().openAudio(std::move(fileBytes), output))
{
}

AudioDecoder::AudioDecoder(std::shared_ptr<RandomAccessSource> source, AudioFormat output)
    : d(MediaBackendModule::shared<AudioDecodeError>().openAudio(std::move(source), output))
{
}

AudioDecoder::~AudioDecoder() = default;

double AudioDecoder::duration() const
{
    return d->duration();
}

AudioFormat AudioDecoder::outputFormat() const
{
    return d->outputFormat();
}

void AudioDecoder::seek(double seconds)
{
    d->seek(seconds);
}

std::size_t AudioDecoder::read(std::span<float> samples)
{
    return d->read(samples);
}
