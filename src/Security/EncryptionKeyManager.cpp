#include "Security/EncryptionKeyManager.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/FileDescriptor.h"
#include "Platform/Core/FileIO.h"
#include "Security/AppPaths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

    // A new key beside data sealed with the lost one would make everything stored
    // from now on unreadable together with what is already there: the store stays
    // closed instead, and the user can still bring the key file back.
    if (m_missingKeyRefused)
        return std::nullopt;
    if (holdsEncryptedData()) {
        m_missingKeyRefused = true;
        Console::print("EncryptionKeyManager: Key file missing beside encrypted data in " + m_dataRoot.string() +
                       "; no new key is created and nothing is stored");
        return std::nullopt;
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
    tightenKeyFileMode(path);
    Bytes bytes;
    try {
        // Far more than a key: a larger file is no key file of ours.
        bytes = FileIO::readFile(path, 4096);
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
    FileIO::createPrivateDirectories(m_dataRoot);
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

void EncryptionKeyManager::tightenKeyFileMode(const std::filesystem::path &path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 0077) == 0)
        return;
    if (::chmod(path.c_str(), 0600) == 0)
        Console::print("EncryptionKeyManager: Key file was readable by other users; restricted it to its owner");
    else
        Console::print(std::string("EncryptionKeyManager: Key file is readable by other users and could not be "
                                   "restricted: ") + std::strerror(errno));
}

bool EncryptionKeyManager::holdsEncryptedData() const
{
    // An encrypted database: a file that does not start like a plain SQLite one
    // (a plain installation has no key yet and gets one for its conversion).
    static constexpr char plainHeader[] = "SQLite format 3";
    const std::filesystem::path database = m_dataRoot / "db.sqlite";
    try {
        const FileIO::ReadableFile file = FileIO::openForReading(database);
        char head[sizeof plainHeader] = {};
        const ssize_t got = ::read(file.descriptor.get(), head, sizeof head);
        if (got > 0 && (got < ssize_t(sizeof head) || std::memcmp(head, plainHeader, sizeof head) != 0))
            return true;
    } catch (const FileError &) {
        // No database, or something other than a file in its place: it tells nothing.
    }
    // Any sealed media file.
    for (const char *folder : {"frames", "chunks", "audio"}) {
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(m_dataRoot / folder, error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() == ".enc")
                return true;
        }
    }
    return false;
}
