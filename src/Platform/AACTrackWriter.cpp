#include "Platform/AACTrackWriter.h"

#include "Platform/MediaBackendModule.h"
#include "Platform/VideoError.h"

AACTrackWriter::AACTrackWriter(const std::filesystem::path &path, const Format &format)
    : m_path(path), m_format(format), m_engine(MediaBackendModule::shared<VideoError>().createAACTrack(path, format))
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

void AACTrackWriter::close()
{
    m_engine->close();
}
