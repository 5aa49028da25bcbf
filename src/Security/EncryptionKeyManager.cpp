#include "Security/EncryptionKeyManager.h"

#include "Platform/Console.h"
#include "Platform/FileIO.h"
#include "Security/AppPaths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

EncryptionKeyManager &EncryptionKeyManager::shared()
{
    static EncryptionKeyManager manager(AppPaths::dataRoot());
    return manager;
}

EncryptionKeyManager::EncryptionKeyManager(std::filesystem::path dataRoot) : m_dataRoot(std::move(dataRoot)) {}

std::optional<Crypto::Key> EncryptionKeyManager::getKey()
{
    std::lock_guard guard(m_lock);
    if (m_cachedKey)
        return m_cachedKey;

    Crypto::Key key;
    switch (loadKeyFromFile(key)) {
    case LoadResult::loaded:
        m_cachedKey = key;
        return m_cachedKey;
    case LoadResult::unusable:
        return std::nullopt;
    case LoadResult::missing:
        break;
    }

    key = Crypto::randomKey();
    if (!saveKeyToFile(key)) {
        // Another process may have won the race to create the file: use its key.
        if (loadKeyFromFile(key) == LoadResult::loaded) {
            m_cachedKey = key;
            return m_cachedKey;
        }
        return std::nullopt;
    }
    m_cachedKey = key;
    Console::print("EncryptionKeyManager: Generated new encryption key");
    return m_cachedKey;
}

EncryptionKeyManager::LoadResult EncryptionKeyManager::loadKeyFromFile(Crypto::Key &key)
{
    const std::filesystem::path path = keyFilePath();
    if (!FileIO::exists(path))
        return LoadResult::missing;
    Bytes bytes;
    try {
        bytes = FileIO::readFile(path);
    } catch (const FileError &error) {
        Console::print(std::string("EncryptionKeyManager: Failed to load key: ") + error.what());
        return LoadResult::unusable;
    }
    if (bytes.size() != key.size()) {
        Console::print("EncryptionKeyManager: Invalid key size: " + std::to_string(bytes.size()) + " bytes");
        return LoadResult::unusable;
    }
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return LoadResult::loaded;
}

bool EncryptionKeyManager::saveKeyToFile(const Crypto::Key &key)
{
    std::error_code ignored;
    std::filesystem::create_directories(m_dataRoot, ignored);
    // The key is readable by its owner only from the first byte on, and it only
    // appears under its name once complete: written under a temporary name, flushed,
    // then linked into place, which also never replaces an existing key file.
    const std::filesystem::path path = keyFilePath();
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + Crypto::toHex(Crypto::randomBytes(6));
    try {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            throw FileError("Could not create " + temporary.string(), errno);
        TemporaryFile cleanup(temporary);
        const ssize_t written = ::write(fd, key.data(), key.size());
        const int writeErrno = errno;
        const bool flushed = written == ssize_t(key.size()) && ::fsync(fd) == 0;
        const int flushErrno = errno;
        ::close(fd);
        if (written != ssize_t(key.size()))
            throw FileError("Could not write " + temporary.string(), written < 0 ? writeErrno : EIO);
        if (!flushed)
            throw FileError("Could not flush " + temporary.string(), flushErrno);
        if (::link(temporary.c_str(), path.c_str()) != 0)
            throw FileError("Could not create " + path.string(), errno);
        if (const int dir = ::open(m_dataRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    } catch (const FileError &error) {
        Console::print(std::string("EncryptionKeyManager: Failed to save key: ") + error.what());
        return false;
    }
    Console::print("EncryptionKeyManager: Saved encryption key to file");
    return true;
}
