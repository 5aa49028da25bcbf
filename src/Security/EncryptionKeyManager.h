#pragma once

#include "Platform/Core/Crypto.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>

class ConfinedFile;
class ConfinedFolder;

// The single holder of the installation key: 32 random bytes kept in the data
// root's ".encryption_key" file, created on first use and cached for the process.
class EncryptionKeyManager
{
public:
    static EncryptionKeyManager &shared();

    // A manager for the key file of another data root (tests, the conversion tool).
    explicit EncryptionKeyManager(std::filesystem::path dataRoot);

    // The cached key, else the key file's, else a new key once it is safely on disk.
    // Nothing when a key file exists but cannot be used, when a new key could not
    // be saved, or when the key file is missing beside an encrypted database or
    // sealed files: nothing may then be sealed or keyed with a key that would be
    // lost, and the key file is never replaced. Nothing either while the data
    // root, or a place that may hold sealed data, could not be looked at: it
    // is looked at again at the next call, and no key is made meanwhile. A key file that others can read is
    // first restricted to its owner. A key file with a second name is unusable
    // and left as it is, unless that name is the temporary one of its own
    // interrupted write, which then goes.
    std::optional<Crypto::Key> getKey();

    std::filesystem::path keyFilePath() const { return m_dataRoot / keyFileName; }

private:
    static constexpr const char *keyFileName = ".encryption_key";

    // unlooked: the data root could not be opened, so whether a key file is
    // there is unknown.
    enum class LoadResult { loaded, missing, unusable, unlooked };
    LoadResult loadKeyFromFile(Crypto::Key &key);
    bool saveKeyToFile(const Crypto::Key &key);
    static void tightenKeyFileMode(int descriptor, const struct stat &status, const std::filesystem::path &path);
    // Removes the temporary names an interrupted key write left to `key`.
    static void removeLeftoverNames(const ConfinedFolder &root, const ConfinedFile &key);
    // Whether the data root holds data sealed with a key: found, or a place
    // that could not be looked into and may hold it (its "<path> <why>").
    struct EncryptedData
    {
        bool isFound = false;
        std::optional<std::string> unreadPlace;
    };
    EncryptedData findEncryptedData() const;

    std::filesystem::path m_dataRoot;
    std::mutex m_lock; // guards m_cachedKey and the key file
    std::optional<Crypto::Key> m_cachedKey;
    bool m_missingKeyRefused = false; // said once; the data root is not searched again
    // Says `line` unless it was the last one said: a look that keeps failing
    // at every use is said once.
    void sayOnce(const std::string &line);
    std::optional<std::string> m_lastSaid;
};
