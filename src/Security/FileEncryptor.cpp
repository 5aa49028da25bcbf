#include "Security/FileEncryptor.h"

#include "Platform/Console.h"
#include "Platform/Crypto.h"
#include "Platform/FileIO.h"
#include "Platform/Paths.h"
#include "Security/EncryptionKeyManager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
constexpr std::uint8_t magic[4] = {'L', 'U', 'M', 'F'};
constexpr std::uint8_t version = 1;

std::filesystem::path withSuffix(const std::filesystem::path &path, const char *suffix)
{
    std::filesystem::path result = path;
    result += suffix;
    return result;
}
} // namespace

FileEncryptor &FileEncryptor::shared()
{
    static FileEncryptor encryptor(EncryptionKeyManager::shared());
    return encryptor;
}

FileEncryptor::FileEncryptor(EncryptionKeyManager &keys) : m_keys(keys) {}

Bytes FileEncryptor::encrypt(const Bytes &plain) const
{
    const std::optional<Crypto::Key> key = m_keys.getKey();
    if (!key)
        throw EncryptionError(EncryptionError::Code::encryptionFailed);
    Crypto::Nonce nonce;
    const Bytes random = Crypto::randomBytes(nonce.size());
    std::copy(random.begin(), random.end(), nonce.begin());

    Bytes container(plain.size() + overhead);
    std::memcpy(container.data(), magic, 4);
    container[4] = version;
    std::memcpy(container.data() + 5, nonce.data(), nonce.size());
    Crypto::Tag tag;
    Crypto::aesGcmSeal(*key, nonce, plain.data(), plain.size(), container.data() + headerSize, tag);
    std::memcpy(container.data() + headerSize + plain.size(), tag.data(), tag.size());
    return container;
}

Bytes FileEncryptor::decrypt(const Bytes &container) const
{
    if (container.size() < overhead)
        throw EncryptionError(EncryptionError::Code::invalidFormat);
    if (std::memcmp(container.data(), magic, 4) != 0)
        throw EncryptionError(EncryptionError::Code::invalidMagic);
    if (container[4] != version)
        throw EncryptionError(EncryptionError::Code::unsupportedVersion, container[4]);
    Crypto::Nonce nonce;
    std::memcpy(nonce.data(), container.data() + 5, nonce.size());
    const std::size_t cipherSize = container.size() - overhead;
    Crypto::Tag tag;
    std::memcpy(tag.data(), container.data() + headerSize + cipherSize, tag.size());
    const std::optional<Crypto::Key> key = m_keys.getKey();
    if (!key)
        throw EncryptionError(EncryptionError::Code::decryptionFailed);
    Bytes plain(cipherSize);
    Crypto::aesGcmOpen(*key, nonce, container.data() + headerSize, cipherSize, tag, plain.data());
    return plain;
}

void FileEncryptor::encryptFileInPlace(const std::filesystem::path &file) const
{
    const Bytes sealed = encrypt(FileIO::readFile(file));
    FileIO::writeFileDurably(withSuffix(file, ".enc"), sealed, 0600);
    std::string error;
    if (!FileIO::removeFile(file, &error))
        throw FileError(error, EIO);
}

std::optional<FileEncryptor::PlayableFile> FileEncryptor::preparePlayableFile(const std::string &path) const
{
    const std::filesystem::path plainPath(path);
    const std::filesystem::path sealedPath = withSuffix(plainPath, ".enc");
    if (FileIO::exists(sealedPath)) {
        try {
            const Bytes plain = decrypt(FileIO::readFile(sealedPath));
            std::string extension = plainPath.extension().string();
            if (!extension.empty())
                extension.erase(0, 1);
            return PlayableFile{Paths::writePrivateTemporaryFile(plain, extension), true};
        } catch (const std::exception &error) {
            Console::print("FileEncryptor: Failed to decrypt " + path + ": " + error.what());
            return std::nullopt;
        }
    }
    if (FileIO::exists(plainPath))
        return PlayableFile{plainPath, false};
    Console::print("FileEncryptor: File not found at " + path);
    return std::nullopt;
}
