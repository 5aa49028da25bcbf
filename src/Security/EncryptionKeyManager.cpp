#include "Security/EncryptionKeyManager.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/FileCalls.h"
#include "Platform/Core/FileDescriptor.h"
#include "Platform/Core/FileIO.h"
#include "Security/AppPaths.h"
#include "Security/MediaFileNames.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <sys/stat.h>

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
    case LoadResult::unlooked:
        return std::nullopt;
    case LoadResult::missing:
        break;
    }

    // A new key beside data sealed with the lost one would make everything stored
    // from now on unreadable together with what is already there: the store stays
    // closed instead, and the user can still bring the key file back.
    if (m_missingKeyRefused)
        return std::nullopt;
    const EncryptedData found = findEncryptedData();
    if (found.isFound) {
        m_missingKeyRefused = true;
        Console::print("EncryptionKeyManager: Key file missing beside encrypted data in " + m_dataRoot.string() +
                       "; no new key is created and nothing is stored");
        return std::nullopt;
    }
    // A place that could not be looked into is looked into again at the next
    // use: the refusal holds only while it may hide sealed data.
    if (found.unreadPlace) {
        sayOnce("EncryptionKeyManager: Key file missing, and " + *found.unreadPlace +
                ", so encrypted data may lie there; no new key is created and nothing is stored");
        return std::nullopt;
    }

    key = Crypto::randomKey();
    Console::print("EncryptionKeyManager: Generated new encryption key");
    if (!saveKeyToFile(key)) {
        // Another process may have won the race to create the file: use its key.
        if (loadKeyFromFile(key) == LoadResult::loaded) {
            m_cachedKey = key;
            return m_cachedKey;
        }
        return std::nullopt;
    }
    m_cachedKey = key;
    return m_cachedKey;
}

EncryptionKeyManager::LoadResult EncryptionKeyManager::loadKeyFromFile(Crypto::Key &key)
{
    // Walked from the root and read through the one descriptor it was opened
    // as: never through a link, never a FIFO waited on.
    std::optional<ConfinedFolder> root;
    try {
        root = ConfinedFolder::openIfPresent(m_dataRoot);
    } catch (const ConfinedFileError &refusal) {
        // A root that could not be opened may hold the key file: it is looked
        // at again at the next use, and no key is made meanwhile. Anything
        // else is no folder to hold a key file: saving one says why.
        if (refusal.isFailedLook()) {
            sayOnce(std::string("EncryptionKeyManager: The key file could not be looked at: ") + refusal.what() +
                    "; it is looked at again at the next use, and no new key is created meanwhile");
            return LoadResult::unlooked;
        }
    }
    if (!root)
        return LoadResult::missing;
    std::optional<ConfinedFile> file;
    try {
        // Far more than a key: a larger file is no key file of ours.
        file = root->openFileIfPresent(keyFileName, 4096);
        if (!file)
            return LoadResult::missing;
        removeLeftoverNames(*root, *file);
        const struct stat status = FileCalls::statusOf(file->descriptor(), file->path());
        // Another name of the file may be any file of the user's: its mode and
        // bytes are not the key manager's to change or to take for a key.
        if (status.st_nlink != 1)
            throw ConfinedFileError(ConfinedFileError::Kind::hardLinked, file->path(), {},
                                    "has " + std::to_string(status.st_nlink) +
                                        " names, not one of Lumora's own alone");
        tightenKeyFileMode(file->descriptor(), status, file->path());
        const std::string bytes = file->readAll(4096);
        if (bytes.size() != key.size()) {
            Console::print("EncryptionKeyManager: Invalid key size: " + std::to_string(bytes.size()) + " bytes");
            return LoadResult::unusable;
        }
        std::copy(bytes.begin(), bytes.end(), key.begin());
        m_lastSaid.reset();
        return LoadResult::loaded;
    } catch (const std::runtime_error &error) {
        Console::print(std::string("EncryptionKeyManager: Failed to load key: ") + error.what());
        return LoadResult::unusable;
    }
}

void EncryptionKeyManager::removeLeftoverNames(const ConfinedFolder &root, const ConfinedFile &key)
{
    const struct stat opened = FileCalls::statusOf(key.descriptor(), key.path());
    if (opened.st_nlink == 1)
        return;
    // A write stopped after the key got its own name and before its temporary
    // name went: that name is the key file's too, and only that name goes.
    for (const ConfinedEntry &entry : root.list(std::size_t(1) << 16).entries) {
        if (entry.type != ConfinedEntry::Type::file || !AppPaths::isKeyWriteLeftoverName(entry.name))
            continue;
        const std::optional<struct stat> status = FileCalls::statusIn(root.descriptor(), entry.name, root.path());
        if (status && status->st_dev == opened.st_dev && status->st_ino == opened.st_ino)
            root.remove(entry.name);
    }
}

bool EncryptionKeyManager::saveKeyToFile(const Crypto::Key &key)
{
    FileIO::createPrivateDirectories(m_dataRoot);
    // The key is readable by its owner only from the first byte on, and it only
    // appears under its name once complete: written under a temporary name, flushed,
    // then linked into place, which also never replaces an existing key file.
    const std::string temporary = std::string(keyFileName) + ".tmp-" + Crypto::toHex(Crypto::randomBytes(6));
    try {
        const ConfinedFolder root(m_dataRoot);
        FileDescriptor file = root.createFile(temporary, 0600);
        const auto removeTemporary = [&] {
            try {
                root.remove(temporary);
            } catch (const ConfinedFileError &) {
            }
        };
        try {
            if (!FileDescriptor::writeAll(file.get(), key.data(), key.size()))
                throw FileError("Could not write " + (m_dataRoot / temporary).string(), errno);
            FileCalls::flush(file.get(), m_dataRoot / temporary);
            file.close();
        } catch (const FileError &) {
            file.reset();
            removeTemporary();
            throw;
        }
        bool linked = false;
        try {
            linked = FileCalls::linkIfAbsent(root.descriptor(), temporary, keyFileName, m_dataRoot);
        } catch (const FileError &) {
            removeTemporary();
            throw;
        }
        removeTemporary();
        if (!linked)
            throw FileError("Could not create " + keyFilePath().string(), EEXIST);
        FileCalls::flush(root.descriptor(), m_dataRoot);
    } catch (const std::runtime_error &error) {
        Console::print(std::string("EncryptionKeyManager: Failed to save key: ") + error.what());
        return false;
    }
    Console::print("EncryptionKeyManager: Saved encryption key to file");
    return true;
}

void EncryptionKeyManager::tightenKeyFileMode(int descriptor, const struct stat &status,
                                              const std::filesystem::path &path)
{
    if ((status.st_mode & 0077) == 0)
        return;
    try {
        FileCalls::restrictToOwner(descriptor, path);
        Console::print("EncryptionKeyManager: Key file was readable by other users; restricted it to its owner");
    } catch (const FileError &error) {
        Console::print(std::string("EncryptionKeyManager: Key file is readable by other users and could not be "
                                   "restricted: ") + std::strerror(error.errorNumber()));
    }
}

void EncryptionKeyManager::sayOnce(const std::string &line)
{
    if (m_lastSaid == line)
        return;
    m_lastSaid = line;
    Console::print(line);
}

EncryptionKeyManager::EncryptedData EncryptionKeyManager::findEncryptedData() const
{
    // An encrypted database: a file that does not start like a plain SQLite one
    // (a plain installation has no key yet and gets one for its conversion).
    static constexpr char plainHeader[] = "SQLite format 3";
    EncryptedData found;
    try {
        const std::optional<ConfinedFolder> root = ConfinedFolder::openIfPresent(m_dataRoot);
        if (!root)
            return found;
        if (const std::optional<ConfinedFile> database =
                root->openOwnFileIfPresent("db.sqlite", std::numeric_limits<std::uint64_t>::max())) {
            const std::string head = database->readUpTo(0, sizeof plainHeader);
            if (!head.empty() && head != std::string_view(plainHeader, sizeof plainHeader)) {
                found.isFound = true;
                return found;
            }
        }
    } catch (const ConfinedFileError &refusal) {
        // Something other than a plain file of one name in the store's place,
        // or nothing there, tells nothing; a store that could not be looked at
        // or read may be encrypted.
        if (refusal.isFailedLook())
            found.unreadPlace = refusal.what();
    }
    // A sealed media file of Lumora's own names; a user's file tells nothing.
    const MediaFileNames::SealedFileSearch sealed = MediaFileNames::holdsSealedFile(m_dataRoot);
    found.isFound = sealed.isFound;
    if (!found.unreadPlace)
        found.unreadPlace = sealed.unreadFolder;
    return found;
}
