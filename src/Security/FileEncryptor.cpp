#include "Security/FileEncryptor.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileCalls.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/WorkStopped.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/SealedFileReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr std::uint8_t magic[4] = {'L', 'U', 'M', 'F'};
constexpr std::uint8_t version = 1;
// How much of a file a sealing or an opening holds at a time.
constexpr std::size_t sealPiece = std::size_t(1) << 20;

std::filesystem::path withSuffix(const std::filesystem::path &path, const char *suffix)
{
    std::filesystem::path result = path;
    result += suffix;
    return result;
}

// The errno a reader of a file is told for what a confined open found: the
// system's own when a call failed, else one that says what lies there.
int errorNumberOf(const ConfinedFileError &error)
{
    if (error.errorNumber() != 0)
        return error.errorNumber();
    switch (error.kind()) {
    case ConfinedFileError::Kind::missing:
        return ENOENT;
    case ConfinedFileError::Kind::loop:
        return ELOOP;
    case ConfinedFileError::Kind::notFolder:
        return ENOTDIR;
    case ConfinedFileError::Kind::tooLarge:
        return EFBIG;
    default:
        return EINVAL;
    }
}

} // namespace

std::optional<std::filesystem::path> FileEncryptor::inDataRoot(const std::filesystem::path &path) const
{
    const std::filesystem::path root = m_keys.keyFilePath().parent_path().lexically_normal();
    const std::filesystem::path relative = path.lexically_normal().lexically_relative(root);
    if (relative.empty() || !ConfinedFolder::isInside(relative))
        return std::nullopt;
    return relative;
}

FileIO::ReadableFile FileEncryptor::openForReading(const std::filesystem::path &path) const
{
    const std::optional<std::filesystem::path> relative = inDataRoot(path);
    if (!relative)
        return FileIO::openForReading(path);
    // Below the data root, reached from it without following a link: a folder
    // on the way that is a link leads nowhere, as one in the file's place. A
    // file there that has another name too may be any of the user's files: it
    // is refused by its name, never opened.
    try {
        const ConfinedFolder root(m_keys.keyFilePath().parent_path());
        const std::optional<ConfinedFile> file = root.openOwnFileIfPresent(*relative, UINT64_MAX);
        if (!file)
            throw ConfinedFileError(ConfinedFileError::Kind::missing, root.path(), *relative, "is missing");
        FileDescriptor own(::fcntl(file->descriptor(), F_DUPFD_CLOEXEC, 0));
        if (!own)
            throw FileError("Could not read " + path.string(), errno);
        return FileIO::ReadableFile{std::move(own), file->size(), path};
    } catch (const ConfinedFileError &error) {
        // A call that failed otherwise than with "nothing is there" (too many
        // open files, a folder on the way that cannot be searched now) leaves
        // the file unknown: the failed look's cause, never the content's. Else
        // the errno that says what was found there, so that a link stays the
        // content's.
        const int number = errorNumberOf(error);
        if (error.isFailedLook())
            std::throw_with_nested(FileError::ofLook("Could not read " + path.string(), number));
        const bool missing = error.kind() == ConfinedFileError::Kind::missing;
        std::throw_with_nested(FileError::withMessage(error.couldNot(missing ? "open" : "read"), number));
    }
}

bool FileEncryptor::isThere(const std::filesystem::path &path) const
{
    const std::optional<std::filesystem::path> relative = inDataRoot(path);
    if (!relative)
        return FileIO::exists(path);
    try {
        return ConfinedFolder(m_keys.keyFilePath().parent_path()).entry(*relative).has_value();
    } catch (const ConfinedFileError &error) {
        // Behind a link: nothing of this root's.
        if (error.isPlanted())
            return false;
        const int number = errorNumberOf(error);
        if (isNothingThere(number))
            return false;
        std::throw_with_nested(FileError::ofLook("Could not look at " + path.string(), number));
    }
}

FileEncryptor &FileEncryptor::shared()
{
    static FileEncryptor encryptor(EncryptionKeyManager::shared());
    return encryptor;
}

FileEncryptor::FileEncryptor(EncryptionKeyManager &keys) : m_keys(keys) {}

namespace {

struct SealingStart
{
    Crypto::Key key;
    Crypto::Nonce nonce;
    std::uint8_t header[FileEncryptor::headerSize];
};

// The key, a fresh nonce and the container's header for one seal.
SealingStart startSealing(EncryptionKeyManager &keys)
{
    const std::optional<Crypto::Key> key = keys.getKey();
    if (!key)
        throw EncryptionError(EncryptionError::Code::encryptionFailed);
    SealingStart start;
    start.key = *key;
    const Bytes random = Crypto::randomBytes(start.nonce.size());
    std::copy(random.begin(), random.end(), start.nonce.begin());
    std::memcpy(start.header, magic, 4);
    start.header[4] = version;
    std::memcpy(start.header + 5, start.nonce.data(), start.nonce.size());
    return start;
}

} // namespace

Bytes FileEncryptor::encrypt(const Bytes &plain) const
{
    const SealingStart start = startSealing(m_keys);
    Bytes container(plain.size() + overhead);
    std::memcpy(container.data(), start.header, headerSize);
    Crypto::Tag tag;
    Crypto::aesGcmSeal(start.key, start.nonce, plain.data(), plain.size(), container.data() + headerSize, tag);
    std::memcpy(container.data() + headerSize + plain.size(), tag.data(), tag.size());
    return container;
}

namespace {

// The nonce of a container whose header is `header` (headerSize bytes); throws
// when it is not a container this version opens.
Crypto::Nonce readHeader(const std::uint8_t *header)
{
    if (std::memcmp(header, magic, 4) != 0)
        throw EncryptionError(EncryptionError::Code::invalidMagic);
    if (header[4] != version)
        throw EncryptionError(EncryptionError::Code::unsupportedVersion, header[4]);
    Crypto::Nonce nonce;
    std::memcpy(nonce.data(), header + 5, nonce.size());
    return nonce;
}

Crypto::Key openingKey(EncryptionKeyManager &keys)
{
    const std::optional<Crypto::Key> key = keys.getKey();
    if (!key)
        throw EncryptionError(EncryptionError::Code::decryptionFailed);
    return *key;
}

} // namespace

Bytes FileEncryptor::decrypt(const Bytes &container) const
{
    if (container.size() < overhead)
        throw EncryptionError(EncryptionError::Code::invalidFormat);
    const Crypto::Nonce nonce = readHeader(container.data());
    const std::size_t cipherSize = container.size() - overhead;
    Crypto::Tag tag;
    std::memcpy(tag.data(), container.data() + headerSize + cipherSize, tag.size());
    const Crypto::Key key = openingKey(m_keys);
    Bytes plain(cipherSize);
    Crypto::aesGcmOpen(key, nonce, container.data() + headerSize, cipherSize, tag, plain.data());
    return plain;
}

std::filesystem::path FileEncryptor::decryptToPrivateTemporaryFile(const std::filesystem::path &sealed,
                                                                   const std::string &extension,
                                                                   std::stop_token stop) const
{
    // The size is the one of the descriptor that is read, not a second look by path.
    const FileIO::ReadableFile file = openForReading(sealed);
    if (file.size < overhead)
        throw EncryptionError(EncryptionError::Code::invalidFormat);
    return Paths::writePrivateTemporaryFile(extension, [&](const Paths::PieceWriter &write) {
        // The last tag-size bytes read may be the tag, so they wait for the next
        // piece; the header waits until it is whole.
        Bytes held;
        std::optional<Crypto::AesGcmOpener> opener;
        Bytes plain;
        FileIO::readInPieces(file, sealPiece, [&](const std::uint8_t *data, std::size_t size) {
            if (stop.stop_requested())
                throw WorkStopped("The decryption of " + sealed.filename().string() + " was stopped");
            held.insert(held.end(), data, data + size);
            if (!opener) {
                if (held.size() < headerSize)
                    return;
                opener.emplace(openingKey(m_keys), readHeader(held.data()));
                held.erase(held.begin(), held.begin() + std::ptrdiff_t(headerSize));
            }
            const std::size_t tagSize = Crypto::Tag().size();
            if (held.size() <= tagSize)
                return;
            const std::size_t cipherSize = held.size() - tagSize;
            plain.resize(cipherSize);
            opener->update(held.data(), cipherSize, plain.data());
            write(plain.data(), cipherSize);
            held.erase(held.begin(), held.begin() + std::ptrdiff_t(cipherSize));
        });
        if (!opener || held.size() != Crypto::Tag().size())
            throw EncryptionError(EncryptionError::Code::invalidFormat);
        Crypto::Tag tag;
        std::copy(held.begin(), held.end(), tag.begin());
        opener->finish(tag);
    });
}

std::unique_ptr<SealedFileReader> FileEncryptor::openSealedFile(const std::filesystem::path &sealed,
                                                               std::stop_token stop) const
{
    // The size is the one of the descriptor that is read, not a second look by path.
    FileIO::ReadableFile file = openForReading(sealed);
    if (file.size < overhead)
        throw EncryptionError(EncryptionError::Code::invalidFormat);
    constexpr std::uint64_t largestContainer = Crypto::AesGcmRangeOpener::maximumMessageSize + overhead;
    if (file.size > largestContainer)
        throw FileError::withMessage("Could not read " + sealed.string() + ": it is larger than the " +
                                         std::to_string(largestContainer) + " bytes it may hold",
                                     EFBIG);
    const std::uint64_t plainSize = file.size - overhead;

    // Reads exactly `size` bytes at `offset`, whatever the file does meanwhile.
    const auto readAt = [&](std::uint64_t offset, std::uint8_t *into, std::size_t size) {
        if (FileCalls::readAt(file.descriptor.get(), offset, into, size, sealed) < size)
            throw EncryptionError(EncryptionError::Code::invalidFormat);
    };
    std::uint8_t header[headerSize];
    readAt(0, header, headerSize);
    const Crypto::Nonce nonce = readHeader(header);
    const Crypto::Key key = openingKey(m_keys);

    // The whole ciphertext is opened once, piece by piece, for its tag alone:
    // what it decrypts to is dropped.
    Crypto::AesGcmOpener opener(key, nonce);
    Bytes cipher(std::size_t(std::min<std::uint64_t>(sealPiece, plainSize)));
    Bytes plain(cipher.size());
    for (std::uint64_t offset = 0; offset < plainSize;) {
        if (stop.stop_requested())
            throw WorkStopped("The decryption of " + sealed.filename().string() + " was stopped");
        const auto size = std::size_t(std::min<std::uint64_t>(cipher.size(), plainSize - offset));
        readAt(headerSize + offset, cipher.data(), size);
        opener.update(cipher.data(), size, plain.data());
        offset += size;
    }
    Crypto::Tag tag;
    readAt(headerSize + plainSize, tag.data(), tag.size());
    opener.finish(tag);
    return std::make_unique<SealedFileReader>(std::move(file), headerSize, plainSize, key, nonce);
}

std::optional<FileEncryptor::PlayableFile> FileEncryptor::preparePlayableFile(const std::string &path) const
{
    const std::filesystem::path plainPath(path);
    const std::filesystem::path sealedPath = withSuffix(plainPath, ".enc");
    if (isThere(sealedPath)) {
        try {
            std::string extension = plainPath.extension().string();
            if (!extension.empty())
                extension.erase(0, 1);
            return PlayableFile{decryptToPrivateTemporaryFile(sealedPath, extension), true};
        } catch (const std::exception &error) {
            Console::print("FileEncryptor: Failed to decrypt " + path + ": " + error.what());
            return std::nullopt;
        }
    }
    if (isThere(plainPath))
        return PlayableFile{plainPath, false};
    Console::print("FileEncryptor: File not found at " + path);
    return std::nullopt;
}

void FileEncryptor::sealOpenedFile(const ConfinedFile &plain, int sealed, const StopSignal *stop) const
{
    const SealingStart start = startSealing(m_keys);
    const auto write = [&](const std::uint8_t *data, std::size_t size) {
        if (!FileDescriptor::writeAll(sealed, data, size))
            throw FileError("Could not write the sealed copy of " + plain.path().string(), errno);
    };
    const auto stopIfAsked = [&] {
        if (stop && stop->isRequested())
            throw SealingStopped("Sealing of " + plain.path().string() + " stopped");
    };
    write(start.header, headerSize);
    Crypto::AesGcmSealer sealer(start.key, start.nonce);
    Bytes cipher;
    for (std::uint64_t offset = 0;;) {
        stopIfAsked();
        const std::string piece = plain.readUpTo(offset, sealPiece);
        if (piece.empty())
            break;
        cipher.resize(piece.size());
        sealer.update(reinterpret_cast<const std::uint8_t *>(piece.data()), piece.size(), cipher.data());
        write(cipher.data(), cipher.size());
        offset += piece.size();
    }
    const Crypto::Tag tag = sealer.finish();
    write(tag.data(), tag.size());
    stopIfAsked();
}

namespace {

// The plain file `name` of `folder`, for sealing: one that has another name
// too may be any of the user's files, and is refused (hardLinked) by its name,
// never opened nor sealed.
ConfinedFile openOwnPlainFile(const ConfinedFolder &folder, const std::string &name)
{
    std::optional<ConfinedFile> plain = folder.openOwnFileIfPresent(name, std::numeric_limits<std::uint64_t>::max());
    if (!plain)
        throw ConfinedFileError(ConfinedFileError::Kind::missing, folder.path(), name, "is missing");
    return std::move(*plain);
}

// Seals `plain` under a temporary name made anew in `folder`, flushed, then
// named `sealedName` there (`modified`, when given, set on it first).
// False, and no temporary file left, when `sealedName` was taken and is kept.
bool sealBeside(const FileEncryptor &encryptor, const ConfinedFile &plain, const ConfinedFolder &folder,
                const std::string &sealedName, ConfinedFolder::IfTaken taken, const struct timespec *modified,
                const StopSignal *stop)
{
    const std::string temporary = sealedName + ".tmp-" + Crypto::toHex(Crypto::randomBytes(6));
    FileDescriptor sealed = folder.createFile(temporary, 0600);
    try {
        encryptor.sealOpenedFile(plain, sealed.get(), stop);
        // The time is the plain file's as far as the system lets it be set:
        // the sealed twin is whole without it.
        if (modified) {
            try {
                FileCalls::setModified(sealed.get(), *modified, folder.path() / temporary);
            } catch (const FileError &) {
            }
        }
        FileCalls::flushData(sealed.get(), folder.path() / temporary);
        if (!sealed.close())
            throw FileError("Could not write " + (folder.path() / temporary).string(), errno);
    } catch (...) {
        sealed.reset();
        try {
            folder.remove(temporary);
        } catch (const ConfinedFileError &) {
            // Left for the launch sweep, which knows the name.
        }
        throw;
    }
    return folder.placeTemporary(temporary, sealedName, taken);
}

} // namespace

void FileEncryptor::requireSealingKey() const
{
    // Had before a sealed name is made: a sealed name beside no key file reads
    // as data sealed with a lost key, and would keep the first key from being made.
    if (!m_keys.getKey())
        throw EncryptionError(EncryptionError::Code::encryptionFailed);
}

void FileEncryptor::sealInFolder(const ConfinedFolder &folder, const std::string &name, const StopSignal *stop) const
{
    requireSealingKey();
    const ConfinedFile plain = openOwnPlainFile(folder, name);
    const struct stat status = FileCalls::statusOf(plain.descriptor(), plain.path());
    sealBeside(*this, plain, folder, name + ".enc", ConfinedFolder::IfTaken::replace, &status.st_mtim, stop);
    // Only the file that was sealed goes: whatever has taken its name since
    // (a link, another file) stays.
    ConfinedEntry sealedFile{name, ConfinedEntry::Type::file};
    sealedFile.device = std::uint64_t(status.st_dev);
    sealedFile.inode = std::uint64_t(status.st_ino);
    ConfinedFolder::Listed removal = ConfinedFolder::Listed::missing;
    try {
        removal = folder.removeListed(sealedFile);
    } catch (const ConfinedFileError &error) {
        throw PlainFileNotRemoved(FileError::withMessage(error.what(), error.errorNumber()));
    }
    if (removal == ConfinedFolder::Listed::missing)
        throw PlainFileNotRemoved(
            FileError::withMessage("Could not remove " + plain.path().string() + ": it was gone already", ENOENT));
    if (removal == ConfinedFolder::Listed::replaced)
        throw PlainFileNotRemoved(
            FileError::withMessage("Could not remove " + plain.path().string() + ": another file has taken its name",
                                   EEXIST));
}

bool FileEncryptor::sealIntoNewFile(const ConfinedFile &plain, const ConfinedFolder &folder,
                                    const std::string &sealedName) const
{
    requireSealingKey();
    return sealBeside(*this, plain, folder, sealedName, ConfinedFolder::IfTaken::keep, nullptr, nullptr);
}
