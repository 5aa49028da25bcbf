#include "Platform/Media/FFmpegEngines.h"

#include "Platform/Media/FFmpegSupport.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <vector>

using FFmpeg::check;

namespace {
struct FileDeleter
{
    void operator()(AVFormatContext *context) const
    {
        if (context->pb)
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
struct FifoDeleter
{
    void operator()(AVAudioFifo *fifo) const { av_audio_fifo_free(fifo); }
};
struct ResamplerDeleter
{
    void operator()(SwrContext *context) const { swr_free(&context); }
};
using Resampler = std::unique_ptr<SwrContext, ResamplerDeleter>;

constexpr int bitsPerChannel = 64000; // "quality high"
} // namespace

// Writes AACTrackWriter's fragmented track with FFmpeg's AAC encoder and muxer.
class FFmpegAACTrackWriter final : public AACTrackWriterEngine
{
public:
    using Format = AACTrackWriter::Format;
    FFmpegAACTrackWriter(const std::filesystem::path &path, const Format &format);
    ~FFmpegAACTrackWriter() override;

    double duration() const override;
    void write(const PCMBuffer &buffer) override;
    void close() override;
    bool isClosed() const override;

private:
    struct State;
    Format m_format;
    std::unique_ptr<State> m_state;
};

struct FFmpegAACTrackWriter::State
{
    std::unique_ptr<AVFormatContext, FileDeleter> file;
    std::unique_ptr<AVCodecContext, FFmpeg::CodecDeleter> codec;
    std::unique_ptr<AVAudioFifo, FifoDeleter> fifo;
    std::unique_ptr<AVFrame, FFmpeg::FrameDeleter> frame;
    std::unique_ptr<AVPacket, FFmpeg::PacketDeleter> packet;
    AVStream *stream = nullptr;
    std::int64_t nextPts = 0;
    std::int64_t framesIn = 0;
    bool closed = false;
    // The channel pointers of the buffer being written and the converted
    // samples, kept between writes so that a write allocates nothing.
    std::vector<const float *> planes;
    std::vector<std::vector<float>> converted;
    std::vector<float *> convertedPlanes;
    // Converts buffers of another format; rebuilt when that format changes.
    Resampler resampler;
    int resamplerRate = 0;
    int resamplerChannels = 0;

    void drain(AVFrame *input);
    void encodeFrames(bool flush);
};

FFmpegAACTrackWriter::FFmpegAACTrackWriter(const std::filesystem::path &path, const Format &format)
    : m_format(format), m_state(std::make_unique<State>())
{
    State &s = *m_state;
    AVFormatContext *file = nullptr;
    check(avformat_alloc_output_context2(&file, nullptr, "mp4", path.c_str()), "Cannot create audio track");
    s.file.reset(file);

    const AVCodec *encoder = avcodec_find_encoder_by_name("aac");
    if (!encoder)
        throw VideoError("No AAC encoder");
    s.codec.reset(avcodec_alloc_context3(encoder));
    if (!s.codec)
        throw VideoError("Cannot create AAC encoder");
    s.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    s.codec->sample_rate = format.sampleRate;
    av_channel_layout_default(&s.codec->ch_layout, format.channels);
    s.codec->bit_rate = static_cast<std::int64_t>(bitsPerChannel) * format.channels;
    s.codec->time_base = AVRational{1, format.sampleRate};
    if (s.file->oformat->flags & AVFMT_GLOBALHEADER)
        s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(s.codec.get(), encoder, nullptr), "Cannot open AAC encoder");

    s.stream = avformat_new_stream(s.file.get(), nullptr);
    if (!s.stream)
        throw VideoError("Cannot create audio stream");
    check(avcodec_parameters_from_context(s.stream->codecpar, s.codec.get()), "Cannot describe audio stream");
    s.stream->time_base = s.codec->time_base;

    check(avio_open(&s.file->pb, path.c_str(), AVIO_FLAG_WRITE), "Cannot open audio track");
    AVDictionary *options = nullptr;
    // No index at the end to wait for: an empty one up front and a
    // self-contained fragment about every second.
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof+frag_discont", 0);
    av_dict_set(&options, "frag_duration", "1000000", 0);
    // Each fragment goes to the file as soon as it is complete, and the header
    // at once: held in the output buffer, a killed process would leave neither.
    s.file->flush_packets = 1;
    const int written = avformat_write_header(s.file.get(), &options);
    av_dict_free(&options);
    check(written, "Cannot write audio track header");
    avio_flush(s.file->pb);

    s.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, format.channels, s.codec->frame_size * 4));
    s.frame.reset(av_frame_alloc());
    s.packet.reset(av_packet_alloc());
    if (!s.fifo || !s.frame || !s.packet)
        throw VideoError("Out of memory");
}

FFmpegAACTrackWriter::~FFmpegAACTrackWriter()
{
    try {
        close();
    } catch (const VideoError &) {
    }
}

double FFmpegAACTrackWriter::duration() const
{
    return static_cast<double>(m_state->framesIn) / m_format.sampleRate;
}

bool FFmpegAACTrackWriter::isClosed() const
{
    return m_state->closed;
}

void FFmpegAACTrackWriter::write(const PCMBuffer &buffer)
{
    State &s = *m_state;
    if (s.closed || buffer.frameLength() == 0)
        return;
    const int frames = static_cast<int>(buffer.frameLength());
    std::vector<const float *> &planes = s.planes;
    planes.clear();
    for (int c = 0; c < buffer.format().channelCount; ++c)
        planes.push_back(buffer.channelData(c));

    const int rate = static_cast<int>(buffer.format().sampleRate);
    const int channels = buffer.format().channelCount;
    if (rate == m_format.sampleRate && channels == m_format.channels) {
        check(av_audio_fifo_write(s.fifo.get(), reinterpret_cast<void **>(const_cast<float **>(planes.data())),
                                  frames),
              "Cannot buffer audio");
        s.framesIn += frames;
        s.encodeFrames(false);
        return;
    }

    if (!s.resampler || s.resamplerRate != rate || s.resamplerChannels != channels) {
        AVChannelLayout in{}, out{};
        av_channel_layout_default(&in, channels);
        av_channel_layout_default(&out, m_format.channels);
        SwrContext *resampler = nullptr;
        check(swr_alloc_set_opts2(&resampler, &out, AV_SAMPLE_FMT_FLTP, m_format.sampleRate, &in, AV_SAMPLE_FMT_FLTP,
                                  rate, 0, nullptr),
              "Cannot set up audio conversion");
        s.resampler.reset(resampler);
        check(swr_init(resampler), "Cannot set up audio conversion");
        s.resamplerRate = rate;
        s.resamplerChannels = channels;
    }
    const int capacity = swr_get_out_samples(s.resampler.get(), frames);
    s.converted.resize(std::size_t(m_format.channels));
    std::vector<float *> &outPlanes = s.convertedPlanes;
    outPlanes.clear();
    for (auto &channel : s.converted) {
        if (channel.size() < std::size_t(std::max(capacity, 1)))
            channel.resize(std::size_t(std::max(capacity, 1)));
        outPlanes.push_back(channel.data());
    }
    const int produced = swr_convert(s.resampler.get(), reinterpret_cast<std::uint8_t **>(outPlanes.data()), capacity,
                                     reinterpret_cast<const std::uint8_t **>(planes.data()), frames);
    check(produced, "Cannot convert audio");
    check(av_audio_fifo_write(s.fifo.get(), reinterpret_cast<void **>(outPlanes.data()), produced),
          "Cannot buffer audio");
    s.framesIn += produced;
    s.encodeFrames(false);
}

void FFmpegAACTrackWriter::State::encodeFrames(bool flush)
{
    const int frameSize = codec->frame_size;
    while (av_audio_fifo_size(fifo.get()) >= frameSize || (flush && av_audio_fifo_size(fifo.get()) > 0)) {
        const int count = std::min(frameSize, av_audio_fifo_size(fifo.get()));
        // One frame's buffer serves every frame; it is copied only while the
        // encoder still holds the previous frame's samples.
        if (!frame->buf[0]) {
            frame->nb_samples = frameSize;
            frame->format = codec->sample_fmt;
            frame->sample_rate = codec->sample_rate;
            check(av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout), "Cannot describe audio frame");
            check(av_frame_get_buffer(frame.get(), 0), "Out of memory");
        }
        check(av_frame_make_writable(frame.get()), "Out of memory");
        frame->nb_samples = count;
        check(av_audio_fifo_read(fifo.get(), reinterpret_cast<void **>(frame->data), count), "Cannot read audio");
        frame->pts = nextPts;
        nextPts += count;
        drain(frame.get());
    }
    if (flush)
        drain(nullptr);
}

// Sends one frame (or the end) to the encoder and writes every packet it has ready.
void FFmpegAACTrackWriter::State::drain(AVFrame *input)
{
    check(avcodec_send_frame(codec.get(), input), "Cannot encode audio");
    for (;;) {
        const int received = avcodec_receive_packet(codec.get(), packet.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return;
        check(received, "Cannot encode audio");
        if (packet->duration <= 0)
            packet->duration = codec->frame_size;
        av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        const int written = av_interleaved_write_frame(file.get(), packet.get());
        av_packet_unref(packet.get());
        check(written, "Cannot write audio track");
    }
}

void FFmpegAACTrackWriter::close()
{
    State &s = *m_state;
    if (s.closed)
        return;
    s.closed = true;
    s.encodeFrames(true);
    check(av_write_trailer(s.file.get()), "Cannot finish audio track");
    avio_closep(&s.file->pb);
}

std::unique_ptr<AACTrackWriterEngine> makeFFmpegAACTrackWriter(const std::filesystem::path &path,
                                                               const AACTrackWriter::Format &format)
{
    return std::make_unique<FFmpegAACTrackWriter>(path, format);
}
