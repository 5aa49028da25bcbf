#include "Platform/Core/Crypto.h"

#include "Platform/Core/FileIO.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

namespace Crypto {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newContext()
{
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context)
        throw CryptoError(CryptoError::Code::internalFailure);
    return context;
}

void check(int result)
{
    if (result != 1)
        throw CryptoError(CryptoError::Code::internalFailure);
}

// EVP takes int lengths: long inputs go through in pieces.
template<typename Update>
void runInPieces(const std::uint8_t *in, std::size_t size, std::uint8_t *out, Update update)
{
    constexpr std::size_t piece = std::size_t(1) << 30;
    for (std::size_t offset = 0; offset < size; offset += piece) {
        const int length = int(std::min(piece, size - offset));
        int produced = 0;
        check(update(out + offset, &produced, in + offset, length));
    }
}

} // namespace

CryptoError::CryptoError(Code code)
    : std::runtime_error(code == Code::authenticationFailure ? "The operation couldn’t be completed. (authenticationFailure)"
                                                             : "The operation couldn’t be completed. (cipher failure)"),
      m_code(code)
{
}

Bytes randomBytes(std::size_t count)
{
    Bytes bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), int(count)) != 1)
        throw CryptoError(CryptoError::Code::internalFailure);
    return bytes;
}

Key randomKey()
{
    Key key;
    if (RAND_bytes(key.data(), int(key.size())) != 1)
        throw CryptoError(CryptoError::Code::internalFailure);
    return key;
}

AesGcmSealer::AesGcmSealer(const Key &key, const Nonce &nonce) : m_context(newContext())
{
    check(EVP_EncryptInit_ex(m_context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
    check(EVP_CIPHER_CTX_ctrl(m_context.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr));
    check(EVP_EncryptInit_ex(m_context.get(), nullptr, nullptr, key.data(), nonce.data()));
}

void AesGcmSealer::update(const std::uint8_t *plain, std::size_t size, std::uint8_t *cipherOut)
{
    runInPieces(plain, size, cipherOut, [&](std::uint8_t *out, int *produced, const std::uint8_t *in, int length) {
        return EVP_EncryptUpdate(m_context.get(), out, produced, in, length);
    });
}

Tag AesGcmSealer::finish()
{
    int produced = 0;
    std::uint8_t finalBlock[16];
    check(EVP_EncryptFinal_ex(m_context.get(), finalBlock, &produced));
    Tag tag;
    check(EVP_CIPHER_CTX_ctrl(m_context.get(), EVP_CTRL_GCM_GET_TAG, int(tag.size()), tag.data()));
    return tag;
}

void aesGcmSeal(const Key &key, const Nonce &nonce, const std::uint8_t *plain, std::size_t size,
                std::uint8_t *cipherOut, Tag &tagOut)
{
    AesGcmSealer sealer(key, nonce);
    sealer.update(plain, size, cipherOut);
    tagOut = sealer.finish();
}

AesGcmOpener::AesGcmOpener(const Key &key, const Nonce &nonce) : m_context(newContext())
{
    check(EVP_DecryptInit_ex(m_context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
    check(EVP_CIPHER_CTX_ctrl(m_context.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr));
    check(EVP_DecryptInit_ex(m_context.get(), nullptr, nullptr, key.data(), nonce.data()));
}

void AesGcmOpener::update(const std::uint8_t *cipher, std::size_t size, std::uint8_t *plainOut)
{
    runInPieces(cipher, size, plainOut, [&](std::uint8_t *out, int *produced, const std::uint8_t *in, int length) {
        return EVP_DecryptUpdate(m_context.get(), out, produced, in, length);
    });
}

void AesGcmOpener::finish(const Tag &tag)
{
    Tag expected = tag;
    check(EVP_CIPHER_CTX_ctrl(m_context.get(), EVP_CTRL_GCM_SET_TAG, int(expected.size()), expected.data()));
    int produced = 0;
    std::uint8_t finalBlock[16];
    if (EVP_DecryptFinal_ex(m_context.get(), finalBlock, &produced) != 1)
        throw CryptoError(CryptoError::Code::authenticationFailure);
}

AesGcmRangeOpener::AesGcmRangeOpener(const Key &key, const Nonce &nonce) : m_context(newContext()), m_nonce(nonce)
{
    check(EVP_DecryptInit_ex(m_context.get(), EVP_aes_256_ctr(), nullptr, key.data(), nullptr));
}

void AesGcmRangeOpener::open(std::uint64_t offset, const std::uint8_t *cipher, std::size_t size,
                             std::uint8_t *plainOut)
{
    if (offset > maximumMessageSize || size > maximumMessageSize - offset)
        throw CryptoError(CryptoError::Code::internalFailure);
    if (size == 0)
        return;
    // GCM encrypts with AES in counter mode: the nonce, then a 32-bit block
    // counter that is 1 for the tag and counts from 2 for the message. Within
    // the longest message the counter never wraps, so counter mode's wider
    // increment gives the same blocks.
    constexpr std::size_t blockSize = 16;
    const std::uint64_t counter = offset / blockSize + 2;
    std::uint8_t start[blockSize];
    std::memcpy(start, m_nonce.data(), m_nonce.size());
    for (int i = 0; i < 4; ++i)
        start[12 + i] = std::uint8_t(counter >> (8 * (3 - i)));
    check(EVP_DecryptInit_ex(m_context.get(), nullptr, nullptr, nullptr, start));
    // A stretch that starts within a block first passes over the block's earlier bytes.
    const std::size_t within = std::size_t(offset % blockSize);
    if (within > 0) {
        std::uint8_t skipped[blockSize] = {};
        int produced = 0;
        check(EVP_DecryptUpdate(m_context.get(), skipped, &produced, skipped, int(within)));
    }
    runInPieces(cipher, size, plainOut, [&](std::uint8_t *out, int *produced, const std::uint8_t *in, int length) {
        return EVP_DecryptUpdate(m_context.get(), out, produced, in, length);
    });
}

void aesGcmOpen(const Key &key, const Nonce &nonce, const std::uint8_t *cipher, std::size_t size, const Tag &tag,
                std::uint8_t *plainOut)
{
    AesGcmOpener opener(key, nonce);
    opener.update(cipher, size, plainOut);
    opener.finish(tag);
}

Digest sha256(const void *data, std::size_t size)
{
    Digest digest;
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw CryptoError(CryptoError::Code::internalFailure);
    return digest;
}

Digest sha256OfDescriptor(int descriptor)
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context)
        throw CryptoError(CryptoError::Code::internalFailure);
    check(EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr));
    std::vector<char> piece(1 << 20);
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(descriptor, piece.data(), piece.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw FileError(std::string("Could not read a file to hash: ") + std::strerror(errno), errno);
        if (got == 0)
            break;
        check(EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(got)));
        offset += got;
    }
    Digest digest;
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(context.get(), digest.data(), &length));
    return digest;
}

std::string toHex(const std::uint8_t *data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return text;
}

} // namespace Crypto
