#pragma once

#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/RandomAccessSource.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The plain content of a sealed file, read at any offset without a plain copy
// anywhere: each read takes only the ciphertext it needs and decrypts it, so
// memory stays bounded whatever the file's size. FileEncryptor::openSealedFile()
// makes one once it has authenticated the whole container; the reads do not
// authenticate again.
class SealedFileReader final : public RandomAccessSource
{
public:
    // `file` holds a container whose ciphertext starts at `cipherStart` and is
    // `plainSize` bytes long, sealed with `key` and `nonce`.
    SealedFileReader(FileIO::ReadableFile file, std::uint64_t cipherStart, std::uint64_t plainSize,
                     const Crypto::Key &key, const Crypto::Nonce &nonce);

    std::uint64_t size() const override { return m_plainSize; }
    // Throws FileError when the file cannot be read or has lost bytes since it
    // was opened.
    std::size_t read(std::uint64_t offset, std::span<std::uint8_t> into) override;

private:
    FileIO::ReadableFile m_file;
    std::uint64_t m_cipherStart;
    std::uint64_t m_plainSize;
    Crypto::AesGcmRangeOpener m_opener;
    Bytes m_cipher; // scratch for one read's ciphertext
};
