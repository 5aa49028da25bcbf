#include "Security/SealedFileReader.h"

#include "Platform/Core/FileCalls.h"

#include <algorithm>
#include <cerrno>

SealedFileReader::SealedFileReader(FileIO::ReadableFile file, std::uint64_t cipherStart, std::uint64_t plainSize,
                                   const Crypto::Key &key, const Crypto::Nonce &nonce)
    : m_file(std::move(file)), m_cipherStart(cipherStart), m_plainSize(plainSize), m_opener(key, nonce)
{
}

std::size_t SealedFileReader::read(std::uint64_t offset, std::span<std::uint8_t> into)
{
    if (offset >= m_plainSize || into.empty())
        return 0;
    const auto count = std::size_t(std::min<std::uint64_t>(into.size(), m_plainSize - offset));
    m_cipher.resize(count);
    if (FileCalls::readAt(m_file.descriptor.get(), m_cipherStart + offset, m_cipher.data(), count, m_file.path) < count)
        throw FileError::withMessage("Could not read " + m_file.path.string() +
                                         ": it is shorter than when it was opened",
                                     EIO);
    m_opener.open(offset, m_cipher.data(), count, into.data());
    return count;
}
