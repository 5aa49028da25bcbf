#include "Platform/Media/FFmpeg/FFmpegEngines.h"

#include "Platform/Media/FFmpeg/FFmpegSupport.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

using FFmpeg::check;

namespace {
// The muxer's I/O is the piece's own (a descriptor's): it goes with the piece,
// not with the muxer.
using FileDeleter = FFmpeg::OutputDeleter;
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

// The file did not take a write: the piece under way ends there.
class OutputFailed : public VideoError
{
public:
    using VideoError::VideoError;
};

void checkOutput(int result, const char *what)
{
    if (result < 0)
        throw OutputFailed(std::string(what) + ": " + FFmpeg::describe(result), FFmpeg::causeOfResult(result));
}

// The track's file as the muxer writes it: a descriptor its caller opened,
// written at the muxer's own position, so that the file is reached through
// that descriptor alone and never by a name.
struct DescriptorFile
{
    int fd = -1;
    std::int64_t position = 0;
};

int writeDescriptor(void *opaque, std::uint8_t *buffer, int size)
{
    auto *file = static_cast<DescriptorFile *>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(file->fd, buffer + done, std::size_t(size - done), off_t(file->position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return AVERROR(errno);
        if (n == 0)
            return AVERROR(EIO);
        done += int(n);
    }
    file->position += size;
    return size;
}

std::int64_t seekDescriptor(void *opaque, std::int64_t offset, int whence)
{
    auto *file = static_cast<DescriptorFile *>(opaque);
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
    case SEEK_END: {
        struct stat status{};
        if (::fstat(file->fd, &status) != 0)
            return AVERROR(errno);
        if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE)
            return status.st_size;
        base = status.st_size;
        break;
    }
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = file->position;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (base + offset < 0)
        return AVERROR(EINVAL);
    file->position = base + offset;
    return file->position;
}

// A writing I/O context over `file`, which must outlive it, at `file`'s position.
FFmpeg::IOContext openDescriptorIO(DescriptorFile &file)
{
    constexpr int bufferSize = 1 << 15;
    auto *buffer = static_cast<unsigned char *>(av_malloc(bufferSize));
    if (!buffer)
        throw VideoError("Out of memory", FailureCause::memory);
    FFmpeg::IOContext context(
        avio_alloc_context(buffer, bufferSize, 1, &file, nullptr, &writeDescriptor, &seekDescriptor));
    if (!context) {
        av_free(buffer); // not yet owned by a context
        throw VideoError("Out of memory", FailureCause::memory);
    }
    return context;
}
} // namespace

// Writes AACTrackWriter's fragmented track with FFmpeg's AAC encoder and muxer.
//
// The track is written in pieces: a file that stops taking writes (a full
// disk) ends the piece under way at its last whole fragment, and resume()
// starts a new encoder and muxer whose fragments are added after it, timed on
// from where the file's audio ends.
class FFmpegAACTrackWriter final : public AACTrackWriterEngine
{
public:
    using Format = AACTrackWriter::Format;
    FFmpegAACTrackWriter(int file, const Format &format);
    ~FFmpegAACTrackWriter() override;

    double duration() const override;
    void write(const PCMBuffer &buffer) override;
    void flush() override;
    void close() override;
    bool isClosed() const override;
    bool isInterrupted() const override;
    void resume() override;

private:
    // What the file holds in whole fragments.
    struct Committed
    {
        std::int64_t bytes = 0;
        std::int64_t frames = 0; // the track's time at their end, in samples
        int fragments = 0;
    };
    struct Piece;
    // The first piece, or (`after`) one that goes on after the file's whole fragments.
    std::unique_ptr<Piece> openPiece(const Committed *after) const;
    // Runs `step` on the piece under way; when the file fails it, the piece ends.
    template<typename Step>
    void onPiece(Step &&step);
    void interrupt();

    int m_file; // the caller's, open for the writer's life
    Format m_format;
    std::unique_ptr<Piece> m_piece; // none while interrupted or once closed
    Committed m_committed; // while interrupted
    bool m_closed = false;
};

struct FFmpegAACTrackWriter::Piece
{
    // Declared in this order so that the muxer goes first, then its I/O.
    DescriptorFile output;
    FFmpeg::IOContext io;
    std::unique_ptr<AVFormatContext, FileDeleter> file;
    std::unique_ptr<AVCodecContext, FFmpeg::CodecDeleter> codec;
    std::unique_ptr<AVAudioFifo, FifoDeleter> fifo;
    std::unique_ptr<AVFrame, FFmpeg::FrameDeleter> frame;
    std::unique_ptr<AVPacket, FFmpeg::PacketDeleter> packet;
    AVStream *stream = nullptr;
    int sampleRate = 0;
    int channels = 0;
    std::int64_t nextPts = 0;
    std::int64_t framesIn = 0; // the track's length so far, in samples
    // Added to the encoder's times (which start before 0 by the encoder's
    // priming): where the piece starts in the file's time.
    std::int64_t ptsOffset = 0;
    // The track's time at the end of the packets handed to the muxer.
    std::int64_t packetsEnd = 0;
    Committed committed;
    // The channel pointers of the buffer being written and the converted
    // samples, kept between writes so that a write allocates nothing.
    std::vector<const float *> planes;
    std::vector<std::vector<float>> converted;
    std::vector<float *> convertedPlanes;
    // Converts buffers of another format; rebuilt when that format changes.
    Resampler resampler;
    int resamplerRate = 0;
    int resamplerChannels = 0;

    void write(const PCMBuffer &buffer);
    void drain(AVFrame *input);
    void encodeFrames(bool flush);
    // The packets since the last fragment go to the file as one fragment.
    void writeFragment();
};

FFmpegAACTrackWriter::FFmpegAACTrackWriter(int file, const Format &format)
    : m_file(file), m_format(format), m_piece(openPiece(nullptr))
{
}

std::unique_ptr<FFmpegAACTrackWriter::Piece> FFmpegAACTrackWriter::openPiece(const Committed *after) const
{
    auto piece = std::make_unique<Piece>();
    Piece &s = *piece;
    s.sampleRate = m_format.sampleRate;
    s.channels = m_format.channels;
    AVFormatContext *file = nullptr;
    check(avformat_alloc_output_context2(&file, nullptr, "mp4", nullptr), "Cannot create audio track");
    s.file.reset(file);

    const AVCodec *encoder = avcodec_find_encoder_by_name("aac");
    if (!encoder)
        throw VideoError("No AAC encoder");
    s.codec.reset(avcodec_alloc_context3(encoder));
    if (!s.codec)
        throw VideoError("Cannot create AAC encoder");
    s.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    s.codec->sample_rate = m_format.sampleRate;
    av_channel_layout_default(&s.codec->ch_layout, m_format.channels);
    s.codec->bit_rate = static_cast<std::int64_t>(bitsPerChannel) * m_format.channels;
    s.codec->time_base = AVRational{1, m_format.sampleRate};
    if (s.file->oformat->flags & AVFMT_GLOBALHEADER)
        s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(s.codec.get(), encoder, nullptr), "Cannot open AAC encoder");

    s.stream = avformat_new_stream(s.file.get(), nullptr);
    if (!s.stream)
        throw VideoError("Cannot create audio stream");
    check(avcodec_parameters_from_context(s.stream->codecpar, s.codec.get()), "Cannot describe audio stream");
    s.stream->time_base = s.codec->time_base;

    AVDictionary *options = nullptr;
    // No index at the end to wait for: an empty one up front and a
    // self-contained fragment about every second, cut by writeFragment() so
    // that the end of the file's whole fragments is always known. Each
    // fragment carries its start time.
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof+frag_discont+frag_custom", 0);
    // The packets carry the track's own times, from 0 for the first piece (its
    // encoder's priming included) and from where the file's audio ends for a
    // later one: the muxer keeps them as they are.
    s.file->avoid_negative_ts = AVFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE;
    av_dict_set(&options, "use_editlist", "0", 0);
    s.ptsOffset = s.codec->initial_padding + (after ? after->frames : 0);
    // Each fragment goes to the file as soon as it is complete, and the header
    // at once: held in the output buffer, a killed process would leave neither.
    s.file->flush_packets = 1;
    s.output.fd = m_file;
    if (!after) {
        // The file is new and empty: the track starts at its first byte.
        checkOutput(::ftruncate(m_file, 0) == 0 ? 0 : AVERROR(errno), "Cannot open audio track");
        s.io = openDescriptorIO(s.output);
        s.file->pb = s.io.get();
        s.file->flags |= AVFMT_FLAG_CUSTOM_IO;
        const int written = avformat_write_header(s.file.get(), &options);
        av_dict_free(&options);
        checkOutput(written, "Cannot write audio track header");
        avio_flush(s.file->pb);
        checkOutput(s.file->pb->error, "Cannot write audio track header");
        s.committed.bytes = avio_tell(s.file->pb);
    } else {
        // A later piece adds fragments only: its header goes nowhere, and an
        // index at the end would list only its own fragments.
        av_dict_set(&options, "movflags", "+skip_trailer", AV_DICT_APPEND);
        av_dict_set_int(&options, "fragment_index", after->fragments + 1, 0);
        const int opened = avio_open_dyn_buf(&s.file->pb);
        if (opened < 0)
            av_dict_free(&options);
        check(opened, "Out of memory");
        const int written = avformat_write_header(s.file.get(), &options);
        av_dict_free(&options);
        std::uint8_t *header = nullptr;
        avio_close_dyn_buf(s.file->pb, &header);
        av_free(header);
        s.file->pb = nullptr;
        check(written, "Cannot write audio track header");
        // The file as it is, written on after its last whole fragment.
        s.output.position = after->bytes;
        s.io = openDescriptorIO(s.output);
        s.file->pb = s.io.get();
        s.file->flags |= AVFMT_FLAG_CUSTOM_IO;
        s.committed = *after;
        s.framesIn = s.packetsEnd = after->frames;
    }

    s.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, m_format.channels, s.codec->frame_size * 4));
    s.frame.reset(av_frame_alloc());
    s.packet.reset(av_packet_alloc());
    if (!s.fifo || !s.frame || !s.packet)
        throw VideoError("Out of memory", FailureCause::memory);
    return piece;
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
    const std::int64_t frames = m_piece ? m_piece->framesIn : m_committed.frames;
    return static_cast<double>(frames) / m_format.sampleRate;
}

bool FFmpegAACTrackWriter::isClosed() const
{
    return m_closed;
}

bool FFmpegAACTrackWriter::isInterrupted() const
{
    return !m_closed && !m_piece;
}

template<typename Step>
void FFmpegAACTrackWriter::onPiece(Step &&step)
{
    try {
        step(*m_piece);
    } catch (const OutputFailed &) {
        interrupt();
        throw;
    }
}

// The file no longer takes writes (a full disk, say). It is cut back to its
// whole fragments, a valid track up to there; the audio the piece held beyond
// them is lost.
void FFmpegAACTrackWriter::interrupt()
{
    m_committed = m_piece->committed;
    // The output buffer is dropped, not written: the cut below removes it anyway.
    AVIOContext *pb = m_piece->file->pb;
    pb->buf_ptr = pb->buffer;
    m_piece.reset();
    // A cut that fails leaves bytes after the whole fragments; the next piece
    // writes over them from there all the same.
    [[maybe_unused]] const int cut = ::ftruncate(m_file, off_t(m_committed.bytes));
}

void FFmpegAACTrackWriter::resume()
{
    if (!isInterrupted())
        return;
    m_piece = openPiece(&m_committed);
}

void FFmpegAACTrackWriter::write(const PCMBuffer &buffer)
{
    if (m_closed || buffer.frameLength() == 0)
        return;
    if (!m_piece)
        throw VideoError("Cannot write audio track: it waits to be resumed");
    onPiece([&](Piece &piece) { piece.write(buffer); });
}

void FFmpegAACTrackWriter::flush()
{
    if (m_closed)
        return;
    if (!m_piece)
        throw VideoError("Cannot write audio track: it waits to be resumed");
    onPiece([](Piece &piece) { piece.writeFragment(); });
}

void FFmpegAACTrackWriter::Piece::write(const PCMBuffer &buffer)
{
    const int frames = static_cast<int>(buffer.frameLength());
    planes.clear();
    for (int c = 0; c < buffer.format().channelCount; ++c)
        planes.push_back(buffer.channelData(c));

    const int rate = static_cast<int>(buffer.format().sampleRate);
    const int inputChannels = buffer.format().channelCount;
    if (rate == sampleRate && inputChannels == channels) {
        check(av_audio_fifo_write(fifo.get(), reinterpret_cast<void **>(const_cast<float **>(planes.data())), frames),
              "Cannot buffer audio");
        framesIn += frames;
        encodeFrames(false);
        return;
    }

    if (!resampler || resamplerRate != rate || resamplerChannels != inputChannels) {
        AVChannelLayout in{}, out{};
        av_channel_layout_default(&in, inputChannels);
        av_channel_layout_default(&out, channels);
        SwrContext *made = nullptr;
        check(swr_alloc_set_opts2(&made, &out, AV_SAMPLE_FMT_FLTP, sampleRate, &in, AV_SAMPLE_FMT_FLTP, rate, 0,
                                  nullptr),
              "Cannot set up audio conversion");
        resampler.reset(made);
        check(swr_init(made), "Cannot set up audio conversion");
        resamplerRate = rate;
        resamplerChannels = inputChannels;
    }
    const int capacity = swr_get_out_samples(resampler.get(), frames);
    converted.resize(std::size_t(channels));
    convertedPlanes.clear();
    for (auto &channel : converted) {
        if (channel.size() < std::size_t(std::max(capacity, 1)))
            channel.resize(std::size_t(std::max(capacity, 1)));
        convertedPlanes.push_back(channel.data());
    }
    const int produced = swr_convert(resampler.get(), reinterpret_cast<std::uint8_t **>(convertedPlanes.data()),
                                     capacity, reinterpret_cast<const std::uint8_t **>(planes.data()), frames);
    check(produced, "Cannot convert audio");
    check(av_audio_fifo_write(fifo.get(), reinterpret_cast<void **>(convertedPlanes.data()), produced),
          "Cannot buffer audio");
    framesIn += produced;
    encodeFrames(false);
}

void FFmpegAACTrackWriter::Piece::encodeFrames(bool flush)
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

// Sends one frame (or the end) to the encoder and writes every packet it has
// ready; about every second of packets makes a fragment.
void FFmpegAACTrackWriter::Piece::drain(AVFrame *input)
{
    check(avcodec_send_frame(codec.get(), input), "Cannot encode audio");
    for (;;) {
        const int received = avcodec_receive_packet(codec.get(), packet.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return;
        check(received, "Cannot encode audio");
        if (packet->duration <= 0)
            packet->duration = codec->frame_size;
        packet->pts += ptsOffset;
        packet->dts += ptsOffset;
        packetsEnd = std::max(packetsEnd, packet->pts + packet->duration);
        av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        const int written = av_interleaved_write_frame(file.get(), packet.get());
        av_packet_unref(packet.get());
        checkOutput(written, "Cannot write audio track");
        if (packetsEnd - committed.frames >= sampleRate)
            writeFragment();
    }
}

void FFmpegAACTrackWriter::Piece::writeFragment()
{
    if (packetsEnd == committed.frames)
        return;
    checkOutput(av_write_frame(file.get(), nullptr), "Cannot write audio track");
    avio_flush(file->pb);
    checkOutput(file->pb->error, "Cannot write audio track");
    committed.bytes = avio_tell(file->pb);
    committed.frames = packetsEnd;
    ++committed.fragments;
}

void FFmpegAACTrackWriter::close()
{
    if (m_closed)
        return;
    m_closed = true;
    // An interrupted track is already cut back to its whole fragments.
    if (!m_piece)
        return;
    onPiece([](Piece &piece) {
        piece.encodeFrames(true);
        checkOutput(av_write_trailer(piece.file.get()), "Cannot finish audio track");
        avio_flush(piece.file->pb);
        checkOutput(piece.file->pb->error, "Cannot finish audio track");
    });
    m_piece.reset();
}

std::unique_ptr<AACTrackWriterEngine> makeFFmpegAACTrackWriter(int file, const AACTrackWriter::Format &format)
{
    return std::make_unique<FFmpegAACTrackWriter>(file, format);
}
