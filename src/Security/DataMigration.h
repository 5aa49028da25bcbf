#pragma once

#include "Security/MediaFileNames.h"

#include <filesystem>
#include <string>

class ConfinedFolder;
class UserDefaults;
class EncryptionKeyManager;
class FileEncryptor;

// The one-time conversion of a plain installation: the database into an
// encrypted one keyed with the installation key (no plain copy of it stays),
// and every plain frame, chunk and audio file of Lumora's names
// (MediaFileNames) into its sealed twin; nothing else in the media folders is
// touched. A user-defaults marker records that it ran; it stays unset while
// the database is not converted, or a media folder or name could not be
// looked at, so that the next start tries again.
class DataMigration
{
public:
    static constexpr const char *migrationKey = "com.lumora.dataMigrationCompleted";
    static constexpr int migrationVersion = 1;

    static DataMigration &shared();
    DataMigration(std::filesystem::path dataRoot, UserDefaults &defaults, EncryptionKeyManager &keys,
                  FileEncryptor &encryptor);

    bool isCompleted() const;

    // The database step alone, when the conversion has not completed yet. The
    // launch runs it before anything opens the store; migrateIfNeeded() then does
    // not repeat it.
    void migrateDatabaseFirst();

    // The whole conversion when the marker is below 1, then the marker unless
    // the database step failed or a place could not be looked at. Blocking: the launch runs it off the main thread.
    void migrateIfNeeded();

private:
    void migrateAllData();
    // The database step, noting whether it failed.
    void runDatabaseStep();
    // Says what failed; no success line follows it.
    void fail(const std::string &line);
    // Says that `place` ("<path> <why>") could not be looked at, a failure
    // that keeps the marker unset.
    void unread(const std::string &place);
    void migrateDatabaseIfNeeded();
    void migrateFolder(MediaFileNames::Folder folder, const char *missingMessage,
                       std::initializer_list<std::pair<const char *, const char *>> passes);
    // Seals the plain files of Lumora's names in the day folders of `media`
    // (the media folder `folder` of `root`), walked and written through
    // descriptors, never through a link.
    void migrateFilesInDirectory(MediaFileNames::Folder folder, const ConfinedFolder &root, const ConfinedFolder &media,
                                 const std::string &fileExtension, const std::string &description);

    std::filesystem::path m_dataRoot;
    UserDefaults &m_defaults;
    EncryptionKeyManager &m_keys;
    FileEncryptor &m_encryptor;
    bool m_databaseStepDone = false;
    bool m_databaseStepFailed = false;
    int m_failures = 0; // steps that failed in this process
    int m_unreadPlaces = 0; // folders and names that could not be looked at
};
