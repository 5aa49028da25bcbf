#include "GeneratedTrack.h"

#include "Platform/Media/AACTrackWriter.h"
#include "Platform/Media/PCMBuffer.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace GeneratedTrack {
namespace {

constexpr std::int64_t blockFrames = 4096;

void check(int result, const char *what)
{
    if (result < 0)
        throw std::runtime_error(std::string("cannot write the track: ") + what);
}

struct OutputDeleter
{
    void operator()(AVFormatContext *context) const
    {
        if (context->pb)
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};

void writeWav(const std::filesystem::path &path, const Format &format, std::int64_t frames, const Signal &signal)
{
    AVFormatContext *raw = nullptr;
    check(avformat_alloc_output_context2(&raw, nullptr, "wav", path.c_str()), "no muxer");
    std::unique_ptr<AVFormatContext, OutputDeleter> output(raw);
    AVStream *stream = avformat_new_stream(raw, nullptr);
    if (!stream)
        throw std::runtime_error("cannot write the track: no stream");
    stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    stream->codecpar->codec_id = AV_CODEC_ID_PCM_F32LE;
    stream->codecpar->sample_rate = format.sampleRate;
    stream->codecpar->format = AV_SAMPLE_FMT_FLT;
    av_channel_layout_default(&stream->codecpar->ch_layout, format.channels);
    stream->codecpar->bits_per_coded_sample = 32;
    stream->codecpar->block_align = 4 * format.channels;
    stream->codecpar->bit_rate = std::int64_t(format.sampleRate) * 32 * format.channels;
    stream->time_base = AVRational{1, format.sampleRate};
    check(avio_open(&raw->pb, path.c_str(), AVIO_FLAG_WRITE), "cannot open the file");
    check(avformat_write_header(raw, nullptr), "header");

    std::unique_ptr<AVPacket, void (*)(AVPacket *)> packet(av_packet_alloc(), [](AVPacket *p) { av_packet_free(&p); });
    for (std::int64_t start = 0; start < frames; start += blockFrames) {
        const std::int64_t count = std::min(blockFrames, frames - start);
        check(av_new_packet(packet.get(), int(count * 4 * format.channels)), "packet");
        auto *samples = reinterpret_cast<float *>(packet->data);
        for (std::int64_t i = 0; i < count; ++i)
            for (int c = 0; c < format.channels; ++c)
                samples[i * format.channels + c] = signal(c, start + i);
        packet->pts = packet->dts = start;
        packet->duration = count;
        packet->stream_index = stream->index;
        check(av_write_frame(raw, packet.get()), "samples");
        av_packet_unref(packet.get());
    }
    check(av_write_trailer(raw), "trailer");
}

void writeM4a(const std::filesystem::path &path, const Format &format, std::int64_t frames, const Signal &signal)
{
    AACTrackWriter writer(path, {format.sampleRate, format.channels});
    PCMBuffer buffer(PCMFormat{double(format.sampleRate), format.channels}, std::uint32_t(blockFrames));
    for (std::int64_t start = 0; start < frames; start += blockFrames) {
        const std::int64_t count = std::min(blockFrames, frames - start);
        for (int c = 0; c < format.channels; ++c) {
            float *samples = buffer.channelData(c);
            for (std::int64_t i = 0; i < count; ++i)
                samples[i] = signal(c, start + i);
        }
        buffer.setFrameLength(std::uint32_t(count));
        writer.write(buffer);
    }
    writer.close();
}

} // namespace

void write(const std::filesystem::path &path, const Format &format, std::int64_t frames, const Signal &signal)
{
    if (format.container == Container::wav)
        writeWav(path, format, frames, signal);
    else
        writeM4a(path, format, frames, signal);
}

float toneBurst(std::int64_t frame, int sampleRate, double from, double to, double amplitude, double frequency)
{
    const double t = double(frame) / sampleRate;
    if (t < from || t >= to)
        return 0.0f;
    return float(amplitude * std::sin(2 * std::numbers::pi * frequency * t));
}

} // namespace GeneratedTrack
