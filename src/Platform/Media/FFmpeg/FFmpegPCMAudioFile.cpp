#include "Platform/Media/AudioFileError.h"
#include "Platform/Media/FFmpeg/FFmpegEngines.h"

#include "Platform/Media/FFmpeg/FFmpegSupport.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

using Codec = std::unique_ptr<AVCodecContext, FFmpeg::CodecDeleter>;
using Frame = std::unique_ptr<AVFrame, FFmpeg::FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, FFmpeg::PacketDeleter>;

struct ResamplerDeleter
{
    void operator()(SwrContext *context) const { swr_free(&context); }
};
using Resampler = std::unique_ptr<SwrContext, ResamplerDeleter>;

// Seeks land this far before the wanted frame, so that decoders whose frames
// overlap (AAC) have settled by the time the wanted frame comes out.
constexpr double seekPrerollSeconds = 0.1;

// Reads shorter than this skip forward by decoding instead of seeking.
constexpr double decodeForwardSeconds = 2.0;

} // namespace

// Reads PCMAudioFile's frames with FFmpeg's demuxers, decoders and resampler.
class FFmpegPCMAudioFile final : public PCMAudioFileEngine
{
public:
    explicit FFmpegPCMAudioFile(const std::filesystem::path &path);

    PCMFormat format() const override { return m_format; }
    std::int64_t length() const override { return m_length; }
    void read(std::int64_t position, PCMBuffer &buffer, std::uint32_t frameCount) override;

private:
    struct Decoder;
    std::int64_t countFrames();

    std::unique_ptr<Decoder> m_decoder;
    PCMFormat m_format;
    std::int64_t m_length = 0;
};

struct FFmpegPCMAudioFile::Decoder
{
    static std::unique_ptr<Decoder> open(const std::string &path);

    std::string path;
    FFmpeg::InputFile file;
    AVFormatContext *input = nullptr; // the file's demuxer
    Codec codec;
    Packet packet{av_packet_alloc()};
    Frame frame{av_frame_alloc()};
    Resampler resampler; // only for decoders that do not give planar float
    int stream = -1;
    AVRational timeBase{0, 1};
    int rate = 0;
    int channels = 0;
    bool demuxerEnded = false;
    bool decoderEnded = false;
    // Frame positions come from the timestamps after a seek, else from counting.
    bool positionsFromTimestamps = false;
    std::int64_t originTimestamp = 0;
    std::int64_t nextPosition = 0;
    std::int64_t lastTimestamp = AV_NOPTS_VALUE;

    // The last decoded frame, planar: `pendingFrames` frames per channel, channel c at c * pendingStride.
    std::vector<float> pending;
    std::int64_t pendingStart = 0;
    std::int64_t pendingFrames = 0;
    std::int64_t pendingStride = 0;

    // FFmpeg's description of `error` and its cause, or what the file's own
    // read met when that made the call fail.
    [[noreturn]] void fail(const std::string &what, int error)
    {
        FFmpeg::fail<AudioFileError>(&file.file, error, "cannot read audio file " + path + ": " + what + ": ");
    }

    std::int64_t pendingEnd() const { return pendingStart + pendingFrames; }

    // Decodes the next frame into `pending`; false at the end of the audio.
    bool decodeNext()
    {
        while (true) {
            const int received = avcodec_receive_frame(codec.get(), frame.get());
            if (received == 0) {
                keep(*frame);
                av_frame_unref(frame.get());
                return true;
            }
            if (received == AVERROR_EOF) {
                decoderEnded = true;
                return false;
            }
            if (received != AVERROR(EAGAIN))
                fail("decoding failed", received);
            feed();
        }
    }

    // Sends the next packet of the audio stream, or the end of the stream.
    void feed()
    {
        while (!demuxerEnded) {
            const int status = av_read_frame(input, packet.get());
            // A read that failed may look like the end of the file to the demuxer.
            if (status == AVERROR_EOF && !file.file.failure) {
                demuxerEnded = true;
                break;
            }
            if (status < 0)
                fail("reading failed", status);
            const bool ours = packet->stream_index == stream;
            const int sent = ours ? avcodec_send_packet(codec.get(), packet.get()) : 0;
            av_packet_unref(packet.get());
            // A damaged packet is skipped, as players do; the decoder goes on.
            if (sent < 0 && sent != AVERROR_INVALIDDATA)
                fail("decoding failed", sent);
            if (ours)
                return;
        }
        const int sent = avcodec_send_packet(codec.get(), nullptr);
        if (sent < 0 && sent != AVERROR_EOF)
            fail("decoding failed", sent);
    }

    void keep(const AVFrame &decoded)
    {
        std::int64_t start = nextPosition;
        const std::int64_t timestamp = decoded.pts != AV_NOPTS_VALUE ? decoded.pts : decoded.best_effort_timestamp;
        lastTimestamp = timestamp;
        if (positionsFromTimestamps && timestamp != AV_NOPTS_VALUE)
            start = av_rescale_q(timestamp - originTimestamp, timeBase, AVRational{1, rate});
        const std::int64_t frames = decoded.nb_samples;
        nextPosition = start + frames;
        pendingStart = start;
        pendingFrames = frames;
        pendingStride = frames;
        pending.resize(std::size_t(frames) * std::size_t(channels));
        if (decoded.format == AV_SAMPLE_FMT_FLTP && decoded.ch_layout.nb_channels == channels) {
            for (int c = 0; c < channels; ++c)
                std::memcpy(pending.data() + c * frames, decoded.extended_data[c], std::size_t(frames) * sizeof(float));
            return;
        }
        convert(decoded);
    }

    // Other sample formats become planar float through the resampling
    // library, with the rate and the channels left as they are.
    void convert(const AVFrame &decoded)
    {
        if (!resampler) {
            AVChannelLayout layout{};
            AVChannelLayout decodedLayout{};
            av_channel_layout_default(&layout, channels);
            int status = av_channel_layout_copy(&decodedLayout, &decoded.ch_layout);
            SwrContext *raw = nullptr;
            if (status >= 0)
                status = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLTP, rate, &decodedLayout,
                                             static_cast<AVSampleFormat>(decoded.format), decoded.sample_rate, 0, nullptr);
            av_channel_layout_uninit(&layout);
            av_channel_layout_uninit(&decodedLayout);
            resampler.reset(raw);
            if (status >= 0)
                status = swr_init(resampler.get());
            if (status < 0)
                fail("sample conversion failed", status);
        }
        std::vector<std::uint8_t *> planes(static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c)
            planes[c] = reinterpret_cast<std::uint8_t *>(pending.data() + c * pendingStride);
        const int converted = swr_convert(resampler.get(), planes.data(), int(pendingStride),
                                          const_cast<const std::uint8_t **>(decoded.extended_data), decoded.nb_samples);
        if (converted < 0)
            fail("sample conversion failed", converted);
        pendingFrames = converted;
        nextPosition = pendingStart + converted;
    }

    // Moves the decoder to a point shortly before `position` (which lies
    // past the preroll); the frames it then gives are placed by their timestamps.
    void seekBefore(std::int64_t position)
    {
        const std::int64_t target = position - std::int64_t(seekPrerollSeconds * rate);
        const std::int64_t timestamp = originTimestamp + av_rescale_q(target, AVRational{1, rate}, timeBase);
        const int status = av_seek_frame(input, stream, timestamp, AVSEEK_FLAG_BACKWARD);
        if (status < 0)
            fail("seeking failed", status);
        avcodec_flush_buffers(codec.get());
        demuxerEnded = false;
        decoderEnded = false;
        positionsFromTimestamps = true;
        pendingFrames = 0;
        pendingStart = nextPosition = target;
    }

    // Frames from `position` on into `out` (channel c at c * stride), at most
    // `count`; fewer only when the audio ends.
    std::int64_t copy(std::int64_t position, std::int64_t count, PCMBuffer &out)
    {
        std::int64_t written = 0;
        while (written < count) {
            const std::int64_t at = position + written;
            if (at >= pendingEnd()) {
                if (decoderEnded || !decodeNext())
                    break;
                continue;
            }
            // A timestamp gap after a seek: the missing frames are silence.
            if (at < pendingStart) {
                const std::int64_t gap = std::min(pendingStart - at, count - written);
                for (int c = 0; c < channels; ++c)
                    std::fill_n(out.channelData(c) + written, gap, 0.0f);
                written += gap;
                continue;
            }
            const std::int64_t offset = at - pendingStart;
            const std::int64_t frames = std::min(pendingEnd() - at, count - written);
            for (int c = 0; c < channels; ++c)
                std::memcpy(out.channelData(c) + written, pending.data() + c * pendingStride + offset,
                            std::size_t(frames) * sizeof(float));
            written += frames;
        }
        return written;
    }
};

// Opens the file and decodes its first frame, which proves the audio decodes
// and fixes the timestamp of frame 0 (after the priming samples the decoder drops).
std::unique_ptr<FFmpegPCMAudioFile::Decoder> FFmpegPCMAudioFile::Decoder::open(const std::string &path)
{
    auto decoder = std::make_unique<Decoder>();
    Decoder &d = *decoder;
    d.path = path;
    if (!d.packet || !d.frame)
        throw AudioFileError("cannot open audio file " + d.path + ": out of memory", FailureCause::memory);
    int status = FFmpeg::openInputFile(d.file, d.path);
    if (status < 0)
        d.fail("cannot open", status);
    AVFormatContext *raw = d.input = d.file.format.get();
    const AVCodec *codec = nullptr;
    d.stream = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (d.stream < 0 || !codec)
        d.fail("no audio", d.stream < 0 ? d.stream : AVERROR_DECODER_NOT_FOUND);
    const AVStream *stream = raw->streams[d.stream];
    d.codec.reset(avcodec_alloc_context3(codec));
    if (!d.codec)
        d.fail("cannot open", AVERROR(ENOMEM));
    status = avcodec_parameters_to_context(d.codec.get(), stream->codecpar);
    if (status >= 0) {
        d.codec->pkt_timebase = stream->time_base;
        status = avcodec_open2(d.codec.get(), codec, nullptr);
    }
    if (status < 0)
        d.fail("cannot open the decoder", status);
    d.timeBase = stream->time_base;
    d.rate = stream->codecpar->sample_rate;
    d.channels = stream->codecpar->ch_layout.nb_channels;
    if (d.rate <= 0 || d.channels <= 0)
        d.fail("no audio format", AVERROR_INVALIDDATA);
    for (int i = 0; i < int(raw->nb_streams); ++i)
        if (i != d.stream)
            raw->streams[i]->discard = AVDISCARD_ALL;
    if (!d.decodeNext())
        d.fail("no audio frames", AVERROR_INVALIDDATA);
    d.pendingStart = 0;
    d.nextPosition = d.pendingFrames;
    d.originTimestamp = d.lastTimestamp == AV_NOPTS_VALUE ? 0 : d.lastTimestamp;
    return decoder;
}

FFmpegPCMAudioFile::FFmpegPCMAudioFile(const std::filesystem::path &path)
    : m_decoder(Decoder::open(path.string()))
{
    const Decoder &d = *m_decoder;
    m_format = PCMFormat{double(d.rate), d.channels};
    const AVStream *stream = d.input->streams[d.stream];
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        m_length = av_rescale_q(stream->duration, stream->time_base, AVRational{1, d.rate});
    else if (d.input->duration != AV_NOPTS_VALUE && d.input->duration > 0)
        m_length = av_rescale_q(d.input->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, d.rate});
    else
        m_length = countFrames();
}

// For containers that state no length: decode to the end, then start again.
std::int64_t FFmpegPCMAudioFile::countFrames()
{
    while (m_decoder->decodeNext()) {
    }
    const std::int64_t frames = m_decoder->nextPosition;
    m_decoder = Decoder::open(m_decoder->path);
    return frames;
}

void FFmpegPCMAudioFile::read(std::int64_t position, PCMBuffer &buffer, std::uint32_t frameCount)
{
    Decoder &d = *m_decoder;
    if (buffer.format() != m_format)
        throw AudioFileError("cannot read audio file " + d.path + ": the buffer is not in the file's processing format");
    buffer.setFrameLength(0);
    const std::int64_t count = std::min<std::int64_t>({std::int64_t(frameCount), std::int64_t(buffer.frameCapacity()),
                                                       std::max<std::int64_t>(0, m_length - position)});
    if (count == 0)
        return;
    // Behind the decoder, or far ahead of it: seek; a little ahead: decode on.
    const bool behind = position < d.pendingStart;
    const bool farAhead = position > d.pendingEnd() + std::int64_t(decodeForwardSeconds * d.rate);
    if (behind || farAhead) {
        // Near the start a fresh decoder gives exactly what the first read
        // gave (priming samples included); elsewhere the demuxer seeks.
        if (position <= std::int64_t(seekPrerollSeconds * d.rate))
            m_decoder = Decoder::open(d.path);
        else
            m_decoder->seekBefore(position);
    }
    const std::int64_t written = m_decoder->copy(position, count, buffer);
    buffer.setFrameLength(std::uint32_t(written));
}

std::unique_ptr<PCMAudioFileEngine> makeFFmpegPCMAudioFile(const std::filesystem::path &path)
{
    return std::make_unique<FFmpegPCMAudioFile>(path);
}
