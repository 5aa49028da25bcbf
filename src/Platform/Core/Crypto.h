#pragma once

#include "Platform/Core/Bytes.h"
#include "Platform/Core/FailureCause.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

struct evp_cipher_ctx_st;

// AES-256-GCM, SHA-256 and random bytes over OpenSSL.
namespace Crypto {

using Key = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;
using Tag = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 32>;

// The cipher's own failure; authenticationFailure is what a wrong key or a
// changed byte gives when opening, a refusal of the bytes read (the
// content's); internalFailure is the cipher library's own (the system's).
class CryptoError : public std::runtime_error, public CausedFailure
{
public:
    enum class Code { authenticationFailure, internalFailure };
    explicit CryptoError(Code code);
    Code code() const { return m_code; }
    FailureCause failureCause() const noexcept override
    {
        return m_code == Code::authenticationFailure ? FailureCause::content : FailureCause::system;
    }

private:
    Code m_code;
};

Bytes randomBytes(std::size_t count);
Key randomKey();

// Encrypts `size` bytes at `plain` into `cipherOut` (same length) and writes the tag.
void aesGcmSeal(const Key &key, const Nonce &nonce, const std::uint8_t *plain, std::size_t size,
                std::uint8_t *cipherOut, Tag &tagOut);

// Seals a message that arrives in pieces, so that memory stays bounded
// whatever its length: the pieces' ciphertexts, in order, and the tag are those
// that aesGcmSeal gives for the whole message.
class AesGcmSealer
{
public:
    AesGcmSealer(const Key &key, const Nonce &nonce);
    // Encrypts `size` bytes at `plain` into `cipherOut` (same length).
    void update(const std::uint8_t *plain, std::size_t size, std::uint8_t *cipherOut);
    // Ends the message; no update may follow.
    Tag finish();

private:
    std::unique_ptr<evp_cipher_ctx_st, void (*)(evp_cipher_ctx_st *)> m_context;
};

// Opens a message that arrives in pieces, with memory bounded whatever its
// length. The plain pieces come before the message is authenticated: a caller
// that keeps them must discard them when finish() throws.
class AesGcmOpener
{
public:
    AesGcmOpener(const Key &key, const Nonce &nonce);
    // Decrypts `size` bytes at `cipher` into `plainOut` (same length).
    void update(const std::uint8_t *cipher, std::size_t size, std::uint8_t *plainOut);
    // Ends the message; throws CryptoError(authenticationFailure) when `tag`
    // does not match. No update may follow.
    void finish(const Tag &tag);

private:
    std::unique_ptr<evp_cipher_ctx_st, void (*)(evp_cipher_ctx_st *)> m_context;
};

// Decrypts any stretch of a sealed message's ciphertext, given where in the
// message it starts, without authenticating anything: for a reader that has
// authenticated the whole message first (AesGcmOpener) and then reads it in
// pieces, in any order, as a player seeks. The bytes are those AesGcmOpener
// gives for the same stretch.
class AesGcmRangeOpener
{
public:
    // The longest message the cipher seals under one nonce: 2^32 - 2 blocks.
    static constexpr std::uint64_t maximumMessageSize = (std::uint64_t(1) << 36) - 32;

    AesGcmRangeOpener(const Key &key, const Nonce &nonce);
    // Decrypts `size` bytes at `cipher`, which start `offset` bytes into the
    // message, into `plainOut` (same length). Throws
    // CryptoError(internalFailure) for a stretch past maximumMessageSize.
    void open(std::uint64_t offset, const std::uint8_t *cipher, std::size_t size, std::uint8_t *plainOut);

private:
    std::unique_ptr<evp_cipher_ctx_st, void (*)(evp_cipher_ctx_st *)> m_context;
    Nonce m_nonce;
};

// Decrypts and authenticates; throws CryptoError(authenticationFailure) on a mismatch.
void aesGcmOpen(const Key &key, const Nonce &nonce, const std::uint8_t *cipher, std::size_t size, const Tag &tag,
                std::uint8_t *plainOut);

Digest sha256(const void *data, std::size_t size);
// The SHA-256 of what an open file holds from its start to its end, read in
// pieces at their offsets (the descriptor's own position is left alone);
// throws FileError when it cannot be read.
Digest sha256OfDescriptor(int descriptor);

std::string toHex(const std::uint8_t *data, std::size_t size);
inline std::string toHex(const Bytes &bytes)
{
    return toHex(bytes.data(), bytes.size());
}

} // namespace Crypto
