#pragma once

#include "Platform/Bytes.h"
#include "Security/EncryptionError.h"

#include <filesystem>
#include <optional>
#include <string>

class EncryptionKeyManager;

// Seals and opens whole files in the container every stored media file uses:
// "LUMF", version 1, a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag.
class FileEncryptor
{
public:
    static constexpr std::size_t headerSize = 17;
    static constexpr std::size_t overhead = 33;

    static FileEncryptor &shared();
    explicit FileEncryptor(EncryptionKeyManager &keys);

    // Throws EncryptionError; cipher failures come as Crypto::CryptoError.
    Bytes encrypt(const Bytes &plain) const;
    Bytes decrypt(const Bytes &container) const;

    // Replaces the plain file by its sealed twin "<file>.enc". The sealed file is
    // complete on disk before the plain one goes. Throws.
    void encryptFileInPlace(const std::filesystem::path &file) const;

    struct PlayableFile
    {
        std::filesystem::path path;
        bool isTemporary = false; // a decrypted copy that the caller removes
    };
    // A readable plain file for a recorded path: a decrypted copy of "<path>.enc"
    // in the private temporary folder, else the plain file itself.
    std::optional<PlayableFile> preparePlayableFile(const std::string &path) const;

private:
    EncryptionKeyManager &m_keys;
};
