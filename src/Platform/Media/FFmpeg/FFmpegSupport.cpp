#include "Platform/Media/FFmpeg/FFmpegSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

namespace FFmpeg {
namespace {

int readMemory(void *opaque, std::uint8_t *buffer, int size)
{
    auto *file = static_cast<MemoryFile *>(opaque);
    const std::size_t left = file->data.size() - std::min(file->position, file->data.size());
    if (left == 0)
        return AVERROR_EOF;
    const std::size_t count = std::min(left, std::size_t(size));
    std::memcpy(buffer, file->data.data() + file->position, count);
    file->position += count;
    return int(count);
}

int writeMemory(void *opaque, std::uint8_t *buffer, int size)
{
    auto *file = static_cast<MemoryFile *>(opaque);
    const std::size_t end = file->position + std::size_t(size);
    if (end > file->data.size())
        file->data.resize(end);
    std::memcpy(file->data.data() + file->position, buffer, std::size_t(size));
    file->position = end;
    return size;
}

// Where a seek from `position` in a file of `size` bytes lands, as an I/O
// context's seek answers: the size for AVSEEK_SIZE, the new position, or an
// error for a place before the start.
std::int64_t seekTarget(std::int64_t position, std::int64_t size, std::int64_t offset, int whence)
{
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return size;
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = position;
        break;
    case SEEK_END:
        base = size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    return base + offset < 0 ? AVERROR(EINVAL) : base + offset;
}

std::int64_t seekMemory(void *opaque, std::int64_t offset, int whence)
{
    auto *file = static_cast<MemoryFile *>(opaque);
    const std::int64_t target =
        seekTarget(std::int64_t(file->position), std::int64_t(file->data.size()), offset, whence);
    if (target >= 0 && (whence & ~AVSEEK_FORCE) != AVSEEK_SIZE)
        file->position = std::size_t(target);
    return target;
}

// Set as a context's opaque while it is being probed.
const char probing = 0;

// Ends the reads of a probe that has read more than maxProbeBytes.
int interruptLongProbe(void *opaque)
{
    const auto *context = static_cast<const AVFormatContext *>(opaque);
    return context->opaque == &probing && context->pb && context->pb->bytes_read > maxProbeBytes ? 1 : 0;
}

// Opens `opened` (freed on failure) within the probe's bounds.
int openBounded(AVFormatContext *opened, const char *url, AVFormatContext **context)
{
    AVDictionary *options = nullptr;
    av_dict_set(&options, "formatprobesize", "1000000", 0);
    av_dict_set(&options, "probesize", "5000000", 0);
    av_dict_set(&options, "analyzeduration", "5000000", 0);
    opened->interrupt_callback = {&interruptLongProbe, opened};
    opened->opaque = const_cast<char *>(&probing);
    // On failure avformat_open_input frees the context itself.
    int status = avformat_open_input(&opened, url, nullptr, &options);
    av_dict_free(&options);
    if (status < 0)
        return status;
    status = avformat_find_stream_info(opened, nullptr);
    if (status < 0) {
        avformat_close_input(&opened);
        return status;
    }
    opened->opaque = nullptr;
    *context = opened;
    return 0;
}

int readSource(void *opaque, std::uint8_t *buffer, int size)
{
    auto *file = static_cast<SourceFile *>(opaque);
    try {
        const std::size_t count = file->source->read(file->position, std::span(buffer, std::size_t(size)));
        if (count == 0)
            return AVERROR_EOF;
        file->position += count;
        return int(count);
    } catch (...) {
        file->failure = std::current_exception();
    }
    return AVERROR(EIO);
}

std::int64_t seekSource(void *opaque, std::int64_t offset, int whence)
{
    auto *file = static_cast<SourceFile *>(opaque);
    const std::int64_t target =
        seekTarget(std::int64_t(file->position), std::int64_t(file->source->size()), offset, whence);
    if (target >= 0 && (whence & ~AVSEEK_FORCE) != AVSEEK_SIZE)
        file->position = std::uint64_t(target);
    return target;
}

// A plain file read through the descriptor it was opened as. Its reads go
// on to the end of the file as it is now; the size is what the descriptor
// gave at the open. A failed read throws the system's text for the errno,
// with the errno's cause.
class DescriptorSource final : public RandomAccessSource
{
public:
    DescriptorSource(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    ~DescriptorSource() override { ::close(m_fd); }
    DescriptorSource(const DescriptorSource &) = delete;
    DescriptorSource &operator=(const DescriptorSource &) = delete;

    std::uint64_t size() const override { return m_size; }
    std::size_t read(std::uint64_t offset, std::span<std::uint8_t> into) override
    {
        std::size_t done = 0;
        while (done < into.size()) {
            const ssize_t n = ::pread(m_fd, into.data() + done, into.size() - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw CausedError(std::string("Could not read the file: ") + std::strerror(errno),
                                  causeOfErrorNumber(errno));
            if (n == 0)
                break;
            done += std::size_t(n);
        }
        return done;
    }

private:
    int m_fd;
    std::uint64_t m_size;
};

// The file at `path` opened for reading without ever waiting: opening a FIFO
// waits for a writer, so it is opened without waiting and then looked at.
// Throws CausedError with the system's text and the errno's cause.
std::shared_ptr<RandomAccessSource> openDescriptorSource(const std::filesystem::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw CausedError(std::strerror(errno), causeOfErrorNumber(errno));
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        throw CausedError(std::strerror(error), causeOfErrorNumber(error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw CausedError("Not a plain file", causeOfErrorNumber(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    }
    return std::make_shared<DescriptorSource>(fd, std::uint64_t(info.st_size));
}

} // namespace

int openInputFile(InputFile &input, const std::filesystem::path &path)
{
    try {
        input.file.source = openDescriptorSource(path);
        input.io = openSourceIO(input.file);
    } catch (const VideoError &) {
        return AVERROR(ENOMEM);
    } catch (...) {
        input.file.failure = std::current_exception();
        return AVERROR(EIO);
    }
    AVFormatContext *context = nullptr;
    const int status = openInput(&context, input.io.get());
    if (status < 0)
        return status;
    input.format.reset(context);
    return 0;
}

int openInput(AVFormatContext **context, AVIOContext *io)
{
    AVFormatContext *opened = avformat_alloc_context();
    if (!opened)
        return AVERROR(ENOMEM);
    opened->pb = io;
    opened->flags |= AVFMT_FLAG_CUSTOM_IO;
    return openBounded(opened, nullptr, context);
}

IOContext openSourceIO(SourceFile &file)
{
    constexpr int bufferSize = 1 << 16;
    auto *buffer = static_cast<unsigned char *>(av_malloc(bufferSize));
    if (!buffer)
        throw VideoError("Out of memory", FailureCause::memory);
    IOContext context(avio_alloc_context(buffer, bufferSize, 0, &file, &readSource, nullptr, &seekSource));
    if (!context) {
        av_free(buffer); // not yet owned by a context
        throw VideoError("Out of memory", FailureCause::memory);
    }
    return context;
}

IOContext openMemoryIO(MemoryFile &file, IODirection direction)
{
    constexpr int bufferSize = 1 << 16;
    auto *buffer = static_cast<unsigned char *>(av_malloc(bufferSize));
    if (!buffer)
        throw VideoError("Out of memory", FailureCause::memory);
    const bool writing = direction == IODirection::write;
    IOContext context(avio_alloc_context(buffer, bufferSize, writing ? 1 : 0, &file, writing ? nullptr : &readMemory,
                                         writing ? &writeMemory : nullptr, &seekMemory));
    if (!context) {
        av_free(buffer); // not yet owned by a context
        throw VideoError("Out of memory", FailureCause::memory);
    }
    return context;
}

} // namespace FFmpeg
