#include "Platform/Media/PCMAudioFile.h"

#include "Platform/Media/MediaBackendModule.h"

#include <algorithm>

PCMAudioFile::PCMAudioFile(const std::filesystem::path &path)
    : m_engine(MediaBackendModule::shared<AudioFileError>().openPCMAudioFile(path))
    , m_format(m_engine->format())
    , m_length(m_engine->length())
{
}

PCMAudioFile::~PCMAudioFile() = default;

void PCMAudioFile::setFramePosition(std::int64_t position)
{
    m_position = std::max<std::int64_t>(0, position);
}

void PCMAudioFile::read(PCMBuffer &buffer, std::uint32_t frameCount)
{
    m_engine->read(m_position, buffer, frameCount);
    m_position += buffer.frameLength();
}
