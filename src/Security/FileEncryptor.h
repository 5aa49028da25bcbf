#pragma once

#include "Platform/Core/Bytes.h"
#include "Platform/Core/FileIO.h"
#include "Security/EncryptionError.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

class ConfinedFile;
class ConfinedFolder;
class EncryptionKeyManager;
class SealedFileReader;
class StopSignal;

// The sealed file is whole on disk, but the plain one it replaces could not be
// removed: nothing was lost, both files are there.
class PlainFileNotRemoved : public FileError
{
public:
    using FileError::FileError;
    explicit PlainFileNotRemoved(const FileError &error) : FileError(error) {}
};

// A sealing given up because a stop was asked for: the sealed file was never
// put in place and its temporary file is gone; the plain file is as it was.
class SealingStopped : public CausedError
{
public:
    explicit SealingStopped(const std::string &what) : CausedError(what, FailureCause::cancelled) {}
};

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

    // Opens the sealed file at `sealed` into a new file in the private
    // temporary folder (named as Paths::writePrivateTemporaryFile names it),
    // reading and decrypting in pieces: memory stays bounded whatever the
    // file's size. A damaged or forged container leaves no copy behind. Throws
    // what decrypt() throws, or FileError; WorkStopped, leaving no copy, once
    // `stop` is requested.
    std::filesystem::path decryptToPrivateTemporaryFile(const std::filesystem::path &sealed,
                                                        const std::string &extension,
                                                        std::stop_token stop = {}) const;

    // Opens the sealed file at `sealed` for reading its plain content at any
    // offset (SealedFileReader), with no plain copy anywhere. The whole
    // container is authenticated first, read in pieces: a damaged or forged one
    // is refused before any of its content is given out. A file larger than
    // any container can be is refused at once, in one line, FileError with
    // EFBIG. Throws what decrypt() throws, or FileError; WorkStopped once
    // `stop` is requested.
    std::unique_ptr<SealedFileReader> openSealedFile(const std::filesystem::path &sealed,
                                                     std::stop_token stop = {}) const;

    struct PlayableFile
    {
        std::filesystem::path path;
        bool isTemporary = false; // a decrypted copy that the caller removes
    };
    // A readable plain file for a recorded path: a decrypted copy of "<path>.enc"
    // in the private temporary folder, else the plain file itself. Throws
    // FileError (FileError::ofLook) when a name could not be looked at: what
    // lies there is unknown, and no other file is taken in its stead.
    std::optional<PlayableFile> preparePlayableFile(const std::string &path) const;

    // Seals the opened plain file `plain`, from its start, into `sealed`, a new
    // file open for writing: the caller opened both where it may, and nothing
    // here is reached by a path. Reads and writes in pieces; the container is
    // the one encrypt() gives. `stop` is looked at between the pieces: once it
    // is requested the sealing ends with SealingStopped. Throws.
    void sealOpenedFile(const ConfinedFile &plain, int sealed, const StopSignal *stop = nullptr) const;

    // Replaces the plain file `name` of `folder` by its sealed twin
    // "<name>.enc" (replacing a twin already there), which keeps the plain
    // file's modification time: both are reached through the folder's
    // descriptor only, never through a link. The twin is written under a
    // temporary name made anew in the folder and renamed there once whole;
    // the plain file goes last, and only while it is still the file that was
    // sealed (PlainFileNotRemoved otherwise, or when it cannot be removed).
    // `stop` as for sealOpenedFile(), leaving no temporary file. Throws
    // ConfinedFileError when the plain file is missing, no plain file, or has
    // another name too (hardLinked: it may be any of the user's files, and is
    // refused by its name, never read).
    void sealInFolder(const ConfinedFolder &folder, const std::string &name, const StopSignal *stop = nullptr) const;
    // Seals the opened plain file `plain` into a new file `sealedName` of
    // `folder`, written under a temporary name there and renamed once whole,
    // only while nothing (not even a link) has that name: false, and nothing
    // left behind, when something has. Throws.
    bool sealIntoNewFile(const ConfinedFile &plain, const ConfinedFolder &folder, const std::string &sealedName) const;

private:
    // Throws EncryptionError unless the installation key can be had.
    void requireSealingKey() const;
    // The readers' way to a file: one below the data root (the folder of the
    // key file) is opened from the root without following a link on the way,
    // and only as a file of the root's own alone (a second name of another
    // file is refused by its name, never opened); any other path as a plain
    // file of its own.
    std::optional<std::filesystem::path> inDataRoot(const std::filesystem::path &path) const;
    FileIO::ReadableFile openForReading(const std::filesystem::path &path) const;
    // Whether something is at `path` (a link planted on the way below the data
    // root leads to nothing of the root's); throws FileError::ofLook when the
    // look failed otherwise than with "nothing is there".
    bool isThere(const std::filesystem::path &path) const;

    EncryptionKeyManager &m_keys;
};
