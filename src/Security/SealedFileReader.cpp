#include "Security/SealedFileReader.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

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
    for (std::size_t done = 0; done < count;) {
        const ssize_t got = ::pread(m_file.descriptor.get(), m_cipher.data() + done, count - done,
                                    off_t(m_cipherStart + offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw FileError("Could not read " + m_file.path.string(), errno);
        if (got == 0)
            throw FileError::withMessage("Could not read " + m_file.path.string() +
                                             ": it is shorter than when it was opened",
                                         EIO);
        done += std::size_t(got);
    }
    m_opener.open(offset, m_cipher.data(), count, into.data());
    return count;
}
