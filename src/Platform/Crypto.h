#pragma once

#include "Platform/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

// AES-256-GCM, SHA-256 and random bytes over OpenSSL.
namespace Crypto {

using Key = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;
using Tag = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 32>;

// The cipher's own failure; authenticationFailure is what a wrong key or a
// changed byte gives when opening.
class CryptoError : public std::runtime_error
{
public:
    enum class Code { authenticationFailure, internalFailure };
    explicit CryptoError(Code code);
    Code code() const { return m_code; }

private:
    Code m_code;
};

Bytes randomBytes(std::size_t count);
Key randomKey();

// Encrypts `size` bytes at `plain` into `cipherOut` (same length) and writes the tag.
void aesGcmSeal(const Key &key, const Nonce &nonce, const std::uint8_t *plain, std::size_t size,
                std::uint8_t *cipherOut, Tag &tagOut);

// Decrypts and authenticates; throws CryptoError(authenticationFailure) on a mismatch.
void aesGcmOpen(const Key &key, const Nonce &nonce, const std::uint8_t *cipher, std::size_t size, const Tag &tag,
                std::uint8_t *plainOut);

Digest sha256(const void *data, std::size_t size);
// The SHA-256 of a file's content, read in pieces; throws FileError when it
// cannot be read.
Digest sha256OfFile(const std::filesystem::path &file);

std::string toHex(const std::uint8_t *data, std::size_t size);
inline std::string toHex(const Bytes &bytes)
{
    return toHex(bytes.data(), bytes.size());
}

} // namespace Crypto
