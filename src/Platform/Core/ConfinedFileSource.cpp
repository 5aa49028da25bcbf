#include "Platform/Core/ConfinedFileSource.h"

#include <algorithm>

ConfinedFileSource::ConfinedFileSource(ConfinedFile file) : m_file(std::move(file)) {}

std::size_t ConfinedFileSource::read(std::uint64_t offset, std::span<std::uint8_t> into)
{
    // Never past the size it was opened with, whatever the file does meanwhile.
    if (offset >= size())
        return 0;
    const auto count = std::size_t(std::min<std::uint64_t>(into.size(), size() - offset));
    const std::string bytes = m_file.readUpTo(offset, count);
    std::copy(bytes.begin(), bytes.end(), into.begin());
    return bytes.size();
}
