#include "Platform/Media/AACTrackWriter.h"

#include "Platform/Media/MediaBackendModule.h"
#include "Platform/Media/VideoError.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>

namespace {

// The file at `path`, created or emptied for writing. Throws VideoError with
// the system's words and the errno's cause.
FileDescriptor createTrackFile(const std::filesystem::path &path)
{
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (!file) {
        const int error = errno;
        throw VideoError(std::string("Cannot open audio track: ") + std::strerror(error), causeOfErrorNumber(error));
    }
    return file;
}

} // namespace

AACTrackWriter::AACTrackWriter(const std::filesystem::path &path, const Format &format)
    : AACTrackWriter(createTrackFile(path), path, format)
{
}

// The engine writes through the descriptor alone: whatever has since taken
// the file's name, or if the name is gone, the track goes into the opened file.
AACTrackWriter::AACTrackWriter(FileDescriptor file, const std::filesystem::path &path, const Format &format)
    : m_path(path)
    , m_format(format)
    , m_file(std::move(file))
    , m_engine(MediaBackendModule::shared<VideoError>().createAACTrack(m_file.get(), format))
{
}

// The engine closes an open track when it goes.
AACTrackWriter::~AACTrackWriter() = default;

double AACTrackWriter::duration() const
{
    return m_engine->duration();
}

bool AACTrackWriter::isClosed() const
{
    return m_engine->isClosed();
}

void AACTrackWriter::write(const PCMBuffer &buffer)
{
    m_engine->write(buffer);
}

void AACTrackWriter::writeSilenceUntil(double seconds)
{
    // In steps of a tenth of a second, so that a long gap takes no more memory than a short one.
    const PCMFormat format{double(m_format.sampleRate), m_format.channels};
    const auto step = static_cast<std::uint32_t>(m_format.sampleRate / 10);
    std::optional<PCMBuffer> silence;
    auto missing = [&] { return static_cast<std::int64_t>(seconds * m_format.sampleRate - duration() * m_format.sampleRate); };
    for (std::int64_t frames = missing(); frames > 0 && !isClosed(); frames = missing()) {
        if (!silence) {
            silence.emplace(format, step);
            for (int c = 0; c < format.channelCount; ++c)
                std::fill_n(silence->channelData(c), step, 0.0f);
        }
        silence->setFrameLength(static_cast<std::uint32_t>(std::min<std::int64_t>(frames, step)));
        write(*silence);
    }
}

void AACTrackWriter::flush()
{
    m_engine->flush();
}

void AACTrackWriter::close()
{
    m_engine->close();
}

bool AACTrackWriter::isInterrupted() const
{
    return m_engine->isInterrupted();
}

void AACTrackWriter::resume()
{
    m_engine->resume();
}
