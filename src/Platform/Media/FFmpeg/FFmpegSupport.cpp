#include "Platform/Media/FFmpeg/FFmpegSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

std::int64_t seekMemory(void *opaque, std::int64_t offset, int whence)
{
    auto *file = static_cast<MemoryFile *>(opaque);
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return std::int64_t(file->data.size());
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = std::int64_t(file->position);
        break;
    case SEEK_END:
        base = std::int64_t(file->data.size());
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (base + offset < 0)
        return AVERROR(EINVAL);
    file->position = std::size_t(base + offset);
    return std::int64_t(file->position);
}

} // namespace

IOContext openMemoryIO(MemoryFile &file, IODirection direction)
{
    constexpr int bufferSize = 1 << 16;
    auto *buffer = static_cast<unsigned char *>(av_malloc(bufferSize));
    if (!buffer)
        throw VideoError("Out of memory");
    const bool writing = direction == IODirection::write;
    IOContext context(avio_alloc_context(buffer, bufferSize, writing ? 1 : 0, &file, writing ? nullptr : &readMemory,
                                         writing ? &writeMemory : nullptr, &seekMemory));
    if (!context) {
        av_free(buffer); // not yet owned by a context
        throw VideoError("Out of memory");
    }
    return context;
}

} // namespace FFmpeg
