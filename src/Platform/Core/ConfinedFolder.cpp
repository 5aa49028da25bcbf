#include "Platform/Core/ConfinedFolder.h"

#include "Platform/Core/FolderEntries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Kind = ConfinedFileError::Kind;

std::string shownPath(const fs::path &path)
{
    std::string text;
    for (const char c : path.native())
        text += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return text;
}

// A name no one can guess, for a temporary file beside another.
std::string randomSuffix()
{
    unsigned char random[6] = {};
    for (std::size_t got = 0; got < sizeof random;) {
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n > 0)
            got += std::size_t(n);
        else if (errno != EINTR)
            break;
    }
    char text[2 * sizeof random + 1];
    for (std::size_t i = 0; i < sizeof random; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", random[i]);
    return text;
}

std::string errorText(int number)
{
    return std::strerror(number);
}

ConfinedEntry::Type entryType(mode_t mode)
{
    if (S_ISREG(mode))
        return ConfinedEntry::Type::file;
    if (S_ISDIR(mode))
        return ConfinedEntry::Type::folder;
    if (S_ISLNK(mode))
        return ConfinedEntry::Type::link;
    return ConfinedEntry::Type::other;
}

ConfinedEntry entryOf(std::string name, const struct stat &status)
{
    ConfinedEntry entry{std::move(name), entryType(status.st_mode), 0, {}};
    if (S_ISREG(status.st_mode)) {
        entry.size = std::uint64_t(status.st_size);
        entry.device = std::uint64_t(status.st_dev);
        entry.inode = std::uint64_t(status.st_ino);
        entry.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    }
    return entry;
}

} // namespace

ConfinedFileError::ConfinedFileError(Kind kind, const fs::path &folder, const fs::path &relative, const std::string &predicate,
                                     int errorNumber)
    : std::runtime_error(shownPath(relative.empty() ? folder : folder / relative) + " " + predicate), m_kind(kind),
      m_errorNumber(errorNumber), m_cause(causeOfErrorNumber(errorNumber)),
      m_reason(shownPath(relative.empty() ? folder : relative) + " " + predicate),
      m_where(shownPath(relative.empty() ? folder : folder / relative)), m_predicate(predicate)
{
}

ConfinedFileError ConfinedFileError::ofLook(const fs::path &folder, const fs::path &relative, const std::string &predicate,
                                            int errorNumber)
{
    ConfinedFileError error(Kind::unreadable, folder, relative, predicate + ": " + errorText(errorNumber), errorNumber);
    error.m_cause = causeOfFailedLook(errorNumber);
    return error;
}

std::string ConfinedFileError::couldNot(const std::string &verb) const
{
    return "Could not " + verb + " " + m_where + ": it " + m_predicate;
}

ConfinedFile::ConfinedFile(FileDescriptor descriptor, std::uint64_t size, fs::path path)
    : m_descriptor(std::make_shared<FileDescriptor>(std::move(descriptor))), m_size(size), m_path(std::move(path))
{
}

std::string ConfinedFile::readAll(std::uint64_t limit) const
{
    const auto tooLarge = [&] {
        return ConfinedFileError(Kind::tooLarge, m_path, {}, "is larger than the " + std::to_string(limit) + " bytes it may hold");
    };
    if (m_size > limit)
        throw tooLarge();
    // One byte past the limit shows a file that grew since it was opened
    // (a file can never hold more than the largest count).
    std::string text = readUpTo(0, limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1);
    if (text.size() > limit)
        throw tooLarge();
    return text;
}

std::string ConfinedFile::readUpTo(std::uint64_t offset, std::uint64_t count) const
{
    std::string bytes;
    bytes.resize(std::size_t(std::min<std::uint64_t>(count, m_size >= offset ? m_size - offset + 1 : 1)));
    std::uint64_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (done >= count)
                break;
            bytes.resize(std::size_t(std::min<std::uint64_t>(count, std::max<std::uint64_t>(2 * done, 4096))));
        }
        const ssize_t got = ::pread(descriptor(), bytes.data() + done, bytes.size() - done, off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw ConfinedFileError(Kind::unreadable, m_path, {}, "cannot be read: " + errorText(errno), errno);
        if (got == 0)
            break;
        done += std::uint64_t(got);
    }
    bytes.resize(std::size_t(done));
    return bytes;
}

void ConfinedFile::readAt(std::uint64_t offset, void *into, std::uint64_t count) const
{
    auto *at = static_cast<char *>(into);
    while (count > 0) {
        const ssize_t got = ::pread(descriptor(), at, std::size_t(std::min<std::uint64_t>(count, 1u << 30)), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw ConfinedFileError(Kind::unreadable, m_path, {},
                                    got < 0 ? "cannot be read: " + errorText(errno) : std::string("is cut short"), got < 0 ? errno : 0);
        at += got;
        count -= std::uint64_t(got);
        offset += std::uint64_t(got);
    }
}

ConfinedFolder::ConfinedFolder(std::shared_ptr<FileDescriptor> descriptor, fs::path path)
    : m_descriptor(std::move(descriptor)), m_path(std::move(path))
{
}

ConfinedFolder::ConfinedFolder(fs::path folder) : m_path(std::move(folder))
{
    FileDescriptor descriptor(::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!descriptor) {
        const int error = errno;
        if (error == ENOENT)
            throw ConfinedFileError(Kind::missing, m_path, {}, "is missing");
        if (error == ELOOP)
            throw ConfinedFileError(Kind::loop, m_path, {}, "lies in a loop of links");
        if (error == ENOTDIR)
            throw ConfinedFileError(Kind::notFolder, m_path, {}, "is not a folder");
        throw ConfinedFileError::ofLook(m_path, {}, "cannot be opened", error);
    }
    m_descriptor = std::make_shared<FileDescriptor>(std::move(descriptor));
}

std::optional<ConfinedFolder> ConfinedFolder::openIfPresent(const fs::path &folder)
{
    try {
        return ConfinedFolder(folder);
    } catch (const ConfinedFileError &error) {
        if (error.kind() == Kind::missing)
            return std::nullopt;
        throw;
    }
}

bool ConfinedFolder::isInside(const fs::path &relative)
{
    const std::string &text = relative.native();
    if (text.empty() || relative.is_absolute() || text.find('\0') != std::string::npos)
        return false;
    return std::none_of(relative.begin(), relative.end(), [](const fs::path &component) {
        return component.empty() || component == "." || component == "..";
    });
}

void ConfinedFolder::refuse(Kind kind, const fs::path &relative, const std::string &predicate, int errorNumber) const
{
    throw ConfinedFileError(kind, m_path, relative, predicate, errorNumber);
}

void ConfinedFolder::failLook(const fs::path &relative, const std::string &predicate, int errorNumber) const
{
    throw ConfinedFileError::ofLook(m_path, relative, predicate, errorNumber);
}

struct stat ConfinedFolder::plainFileStatus(int descriptor, const fs::path &relative) const
{
    struct stat status{};
    if (::fstat(descriptor, &status) != 0)
        refuse(Kind::unreadable, relative, "cannot be read: " + errorText(errno), errno);
    if (!S_ISREG(status.st_mode))
        refuse(Kind::notPlainFile, relative, "is " + fileKindOf(status.st_mode) + ", not a plain file");
    return status;
}

void ConfinedFolder::explainFailedOpen(int parent, const std::string &name, const fs::path &relative, int error,
                                       Wanted wanted) const
{
    // Looked at by name, never followed, only to say why.
    struct stat status{};
    const bool seen = ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!seen) {
        const int lookError = errno;
        if (isNothingThere(error) || isNothingThere(lookError))
            return;
        failLook(relative, "cannot be opened", error);
    }
    const bool folder = wanted == Wanted::folder;
    const std::string what = folder ? "a folder" : "a plain file";
    if (seen && S_ISLNK(status.st_mode))
        refuse(Kind::link, relative, "is a link, not " + what);
    if (seen && folder && !S_ISDIR(status.st_mode))
        refuse(Kind::notFolder, relative, "is " + fileKindOf(status.st_mode) + ", not a folder");
    if (seen && !folder && !S_ISREG(status.st_mode))
        refuse(Kind::notPlainFile, relative, "is " + fileKindOf(status.st_mode) + ", not a plain file");
    // A folder that cannot be opened cannot be looked into; a plain file
    // found there that cannot be opened is refused for what the system says.
    if (folder)
        failLook(relative, "cannot be opened", error);
    refuse(Kind::unreadable, relative, "cannot be opened: " + errorText(error), error);
}

std::optional<ConfinedFolder::Place> ConfinedFolder::placeOf(const fs::path &relative, bool mayBeMissing) const
{
    if (!isInside(relative))
        refuse(Kind::missing, relative, "does not lie inside its folder");
    FileDescriptor at(::fcntl(descriptor(), F_DUPFD_CLOEXEC, 0));
    if (!at)
        failLook({}, "cannot be opened", errno);
    fs::path walked;
    for (const fs::path &component : relative.parent_path()) {
        walked /= component;
        FileDescriptor next(::openat(at.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!next) {
            const int error = errno;
            // A file where a folder should be leads nowhere, as nothing there does.
            struct stat status{};
            const bool isFile = ::fstatat(at.get(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                !S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode);
            if (isFile && !mayBeMissing)
                refuse(Kind::notFolder, walked, "is not a folder");
            if (!isFile)
                explainFailedOpen(at.get(), component.native(), walked, error, Wanted::folder);
            if (mayBeMissing)
                return std::nullopt;
            refuse(Kind::missing, walked, "is missing");
        }
        at = std::move(next);
    }
    return Place{std::move(at), relative.filename().native()};
}

ConfinedFolder ConfinedFolder::folder(const fs::path &relative) const
{
    const std::optional<ConfinedFolder> found = folderIfPresent(relative);
    if (!found)
        refuse(Kind::missing, relative, "is missing");
    return *found;
}

std::optional<ConfinedFolder> ConfinedFolder::folderIfPresent(const fs::path &relative) const
{
    std::optional<Place> place = placeOf(relative, true);
    if (!place)
        return std::nullopt;
    FileDescriptor opened(
        ::openat(place->parent.get(), place->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened) {
        explainFailedOpen(place->parent.get(), place->name, relative, errno, Wanted::folder);
        return std::nullopt;
    }
    return ConfinedFolder(std::make_shared<FileDescriptor>(std::move(opened)), m_path / relative);
}

ConfinedFolder ConfinedFolder::makeFolders(const fs::path &relative, std::vector<fs::path> *made) const
{
    return makeFoldersWithMode(relative, 0755, made);
}

ConfinedFolder ConfinedFolder::makePrivateFolder(const fs::path &relative, std::vector<fs::path> *made) const
{
    const ConfinedFolder folder = makeFoldersWithMode(relative, 0700, made);
    struct stat status{};
    if (::fstat(folder.descriptor(), &status) == 0 && (status.st_mode & 0077) != 0)
        ::fchmod(folder.descriptor(), status.st_mode & 0700);
    return folder;
}

ConfinedFolder ConfinedFolder::makeFoldersWithMode(const fs::path &relative, mode_t mode,
                                                   std::vector<fs::path> *made) const
{
    if (!isInside(relative))
        refuse(Kind::notFolder, relative, "does not lie inside the folder");
    ConfinedFolder current = *this;
    fs::path reached;
    for (const fs::path &component : relative) {
        reached /= component;
        // mkdirat never follows a link in the folder's place: it finds it there.
        if (::mkdirat(current.descriptor(), component.c_str(), mode) == 0) {
            if (made)
                made->push_back(reached);
        } else if (errno != EEXIST) {
            refuse(Kind::unreadable, reached, "cannot be made: " + errorText(errno), errno);
        }
        // Walked again from this folder, so that a refusal names the folder from here.
        current = folder(reached);
    }
    return current;
}

std::optional<ConfinedEntry> ConfinedFolder::entry(const fs::path &relative) const
{
    const std::optional<Place> place = placeOf(relative, true);
    if (!place)
        return std::nullopt;
    struct stat status{};
    if (::fstatat(place->parent.get(), place->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (isNothingThere(error))
            return std::nullopt;
        // Whatever lies there is unknown: never taken for nothing.
        failLook(relative, "cannot be looked at", error);
    }
    return entryOf(relative.generic_string(), status);
}

ConfinedFolder::Listing ConfinedFolder::list(std::size_t most) const
{
    Listing listing;
    readEntries(descriptor(), m_path, [&](ConfinedEntry &&found) {
        if (listing.entries.size() == most) {
            listing.isCut = true;
            return false;
        }
        listing.entries.push_back(std::move(found));
        return true;
    });
    return listing;
}

void ConfinedFolder::readEntries(int folder, const fs::path &path, const std::function<bool(ConfinedEntry &&)> &visit)
{
    const auto fail = [&](const fs::path &relative, const std::string &predicate, int error) {
        throw ConfinedFileError::ofLook(path, relative, predicate, error);
    };
    // A descriptor of its own, so that the listing's position is its own too.
    const int opened = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0)
        fail({}, "cannot be listed", errno);
    const std::unique_ptr<DIR, int (*)(DIR *)> stream(::fdopendir(opened), ::closedir);
    if (!stream) {
        const int error = errno;
        ::close(opened);
        fail({}, "cannot be listed", error);
    }
    const int error = FolderEntries::readAll([&] { return ::readdir(stream.get()); }, [&](const dirent &item) {
        ConfinedEntry found{item.d_name, ConfinedEntry::Type::other, 0};
        switch (item.d_type) {
        case DT_DIR: found.type = ConfinedEntry::Type::folder; break;
        case DT_LNK: found.type = ConfinedEntry::Type::link; break;
        case DT_FIFO:
        case DT_CHR:
        case DT_BLK:
        case DT_SOCK: break;
        default: {
            // A plain file, or a file system that does not say: asked by name,
            // never followed. One gone since it was listed is no entry; one that
            // cannot be looked at may be anything.
            struct stat status{};
            if (::fstatat(::dirfd(stream.get()), item.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                const int error = errno;
                if (isNothingThere(error))
                    return true;
                fail(item.d_name, "cannot be looked at", error);
            }
            found = entryOf(std::move(found.name), status);
        }
        }
        return visit(std::move(found));
    });
    if (error != 0)
        fail({}, "cannot be listed whole", error);
}

ConfinedFile ConfinedFolder::openFile(const fs::path &relative, std::uint64_t byteLimit) const
{
    std::optional<ConfinedFile> file = openFileIfPresent(relative, byteLimit);
    if (!file)
        refuse(Kind::missing, relative, "is missing");
    return std::move(*file);
}

std::optional<ConfinedFile> ConfinedFolder::openFileIfPresent(const fs::path &relative, std::uint64_t byteLimit) const
{
    const std::optional<Place> place = placeOf(relative, true);
    if (!place)
        return std::nullopt;
    // Never waits: a FIFO opens at once in this mode, and is refused below.
    FileDescriptor opened(
        ::openat(place->parent.get(), place->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened) {
        explainFailedOpen(place->parent.get(), place->name, relative, errno, Wanted::plainFile);
        return std::nullopt;
    }
    const struct stat status = plainFileStatus(opened.get(), relative);
    if (std::uint64_t(status.st_size) > byteLimit)
        refuse(Kind::tooLarge, relative, "is larger than the " + std::to_string(byteLimit) + " bytes it may hold");
    return ConfinedFile(std::move(opened), std::uint64_t(status.st_size), m_path / relative);
}

std::string ConfinedFolder::readFile(const fs::path &relative, std::uint64_t byteLimit) const
{
    return openFile(relative, byteLimit).readAll(byteLimit);
}

FileDescriptor ConfinedFolder::createFile(const fs::path &relative, unsigned mode) const
{
    const std::optional<Place> place = placeOf(relative, false);
    FileDescriptor created(
        ::openat(place->parent.get(), place->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (!created) {
        if (errno == EEXIST)
            refuse(Kind::exists, relative, "exists already");
        refuse(Kind::unreadable, relative, "cannot be created: " + errorText(errno), errno);
    }
    return created;
}

FileDescriptor ConfinedFolder::replaceFile(const fs::path &relative, unsigned mode) const
{
    remove(relative);
    return createFile(relative, mode);
}

FileDescriptor ConfinedFolder::openFileForWriting(const fs::path &relative) const
{
    const std::optional<Place> place = placeOf(relative, false);
    // A FIFO without a reader fails at once in this mode; with one, it is refused below.
    FileDescriptor opened(
        ::openat(place->parent.get(), place->name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened) {
        explainFailedOpen(place->parent.get(), place->name, relative, errno, Wanted::plainFile);
        refuse(Kind::missing, relative, "is missing");
    }
    const struct stat status = plainFileStatus(opened.get(), relative);
    if (status.st_uid != ::geteuid())
        refuse(Kind::notPlainFile, relative, "belongs to another user");
    // Another name of the same file may be anyone's file: writing here would change it.
    if (status.st_nlink != 1)
        refuse(Kind::hardLinked, relative, "has " + std::to_string(status.st_nlink) + " names, not one");
    ::fcntl(opened.get(), F_SETFL, ::fcntl(opened.get(), F_GETFL) & ~O_NONBLOCK);
    return opened;
}

fs::path ConfinedFolder::writeTemporaryBeside(const fs::path &relative, const Bytes &bytes, unsigned mode) const
{
    fs::path temporary = relative;
    temporary += ".tmp-" + randomSuffix();
    FileDescriptor file = createFile(temporary, mode);
    const auto fail = [&](const std::string &predicate) {
        const int error = errno;
        remove(temporary);
        refuse(Kind::unreadable, relative, predicate + ": " + errorText(error), error);
    };
    if (!FileDescriptor::writeAll(file.get(), bytes))
        fail("cannot be written");
    if (::fdatasync(file.get()) != 0)
        fail("cannot be flushed");
    if (!file.close())
        fail("cannot be written");
    return temporary;
}

void ConfinedFolder::writeFileDurably(const fs::path &relative, const Bytes &bytes, unsigned mode) const
{
    placeTemporary(writeTemporaryBeside(relative, bytes, mode), relative, IfTaken::replace);
}

bool ConfinedFolder::writeFileDurablyIfAbsent(const fs::path &relative, const Bytes &bytes, unsigned mode) const
{
    return placeTemporary(writeTemporaryBeside(relative, bytes, mode), relative, IfTaken::keep);
}

bool ConfinedFolder::placeTemporary(const fs::path &temporary, const fs::path &relative, IfTaken taken) const
{
    const auto removeTemporary = [&] {
        try {
            remove(temporary);
        } catch (const ConfinedFileError &) {
            // Left for the launch sweep, which knows temporary names.
        }
    };
    try {
        if (taken == IfTaken::replace) {
            rename(temporary, relative);
            return true;
        }
        if (renameIfAbsent(temporary, relative))
            return true;
    } catch (...) {
        removeTemporary();
        throw;
    }
    removeTemporary();
    return false;
}

bool ConfinedFolder::renameIfAbsent(const fs::path &from, const fs::path &to) const
{
    const std::optional<Place> source = placeOf(from, false);
    const std::optional<Place> target = placeOf(to, false);
    if (::renameat2(source->parent.get(), source->name.c_str(), target->parent.get(), target->name.c_str(),
                    RENAME_NOREPLACE) == 0)
        return true;
    int error = errno;
    // A file system that cannot rename without replacing: a second name,
    // refused just as well when the name is taken, then the first one goes.
    if (error == EINVAL || error == ENOSYS) {
        if (::linkat(source->parent.get(), source->name.c_str(), target->parent.get(), target->name.c_str(), 0) == 0) {
            remove(from);
            return true;
        }
        error = errno;
    }
    if (error == EEXIST)
        return false;
    refuse(error == ENOENT ? Kind::missing : Kind::unreadable, to, "cannot be written: " + errorText(error), error);
}

void ConfinedFolder::rename(const fs::path &from, const fs::path &to) const
{
    const std::optional<Place> source = placeOf(from, false);
    const std::optional<Place> target = placeOf(to, false);
    if (::renameat(source->parent.get(), source->name.c_str(), target->parent.get(), target->name.c_str()) != 0)
        refuse(errno == ENOENT ? Kind::missing : Kind::unreadable, from,
               "cannot be moved to " + shownPath(to) + ": " + errorText(errno), errno);
}

bool ConfinedFolder::remove(const fs::path &relative) const
{
    const std::optional<Place> place = placeOf(relative, true);
    if (!place)
        return false;
    if (::unlinkat(place->parent.get(), place->name.c_str(), 0) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    if (errno == EISDIR || errno == EPERM)
        refuse(Kind::notPlainFile, relative, "is a folder, not a plain file");
    refuse(Kind::unreadable, relative, "cannot be removed: " + errorText(errno), errno);
}

ConfinedFolder::Listed ConfinedFolder::removeListed(const ConfinedEntry &listed) const
{
    const fs::path relative = listed.name;
    const std::optional<Place> place = placeOf(relative, true);
    if (!place)
        return Listed::missing;
    const int folder = place->parent.get();
    // A temporary name of the listed one, which the launch sweep removes should
    // this process end before it does.
    const std::string aside = place->name + ".tmp-" + randomSuffix();
    if (::renameat2(folder, place->name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system that cannot rename without replacing: nothing can be
        // at a name no one knew a moment ago.
        if ((errno != EINVAL && errno != ENOSYS) || ::renameat(folder, place->name.c_str(), folder, aside.c_str()) != 0) {
            const int error = errno;
            if (error == ENOENT)
                return Listed::missing;
            refuse(Kind::unreadable, relative, "cannot be removed: " + errorText(error), error);
        }
    }
    struct stat status{};
    const bool isListed = ::fstatat(folder, aside.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
                          listed.type == ConfinedEntry::Type::file && std::uint64_t(status.st_dev) == listed.device &&
                          std::uint64_t(status.st_ino) == listed.inode;
    int unlinkError = 0;
    if (isListed) {
        if (::unlinkat(folder, aside.c_str(), 0) == 0)
            return Listed::removed;
        unlinkError = errno;
    }
    // Back to its name, only while nothing has taken it again.
    bool isBack = ::renameat2(folder, aside.c_str(), folder, place->name.c_str(), RENAME_NOREPLACE) == 0;
    if (!isBack && (errno == EINVAL || errno == ENOSYS))
        isBack = ::linkat(folder, aside.c_str(), folder, place->name.c_str(), 0) == 0 &&
                 ::unlinkat(folder, aside.c_str(), 0) == 0;
    if (!isBack) {
        const int error = errno;
        refuse(Kind::unreadable, relative,
               std::string(isListed ? "cannot be removed and" : "was taken by another file, which") +
                   " could not be given its name back, and stays as " + shownPath(aside) + ": " + errorText(error),
               error);
    }
    if (unlinkError != 0)
        refuse(Kind::unreadable, relative, "cannot be removed: " + errorText(unlinkError), unlinkError);
    return Listed::replaced;
}

bool ConfinedFolder::removeFolderIfEmpty(const fs::path &relative) const
{
    std::optional<Place> place;
    try {
        place = placeOf(relative, true);
    } catch (const ConfinedFileError &refused) {
        // A link on the way: nothing of this folder's is there. A folder on
        // the way that could not be looked at may still hold it.
        return refused.kind() == Kind::link;
    }
    if (!place || ::unlinkat(place->parent.get(), place->name.c_str(), AT_REMOVEDIR) == 0)
        return true;
    // Nothing at the name, or no folder (ENOTDIR); it stays when it holds
    // anything, or when the system would not remove it.
    return isNothingThere(errno);
}

std::optional<ConfinedFolder> ConfinedFolder::parentOf(const fs::path &relative) const
{
    if (!isInside(relative))
        return std::nullopt;
    if (!relative.has_parent_path())
        return *this;
    try {
        return folderIfPresent(relative.parent_path());
    } catch (const ConfinedFileError &refused) {
        // A link or no folder in a folder's place leads to nothing of this
        // folder's; a look that failed is said as it is.
        if (refused.kind() == Kind::link || refused.kind() == Kind::notFolder)
            return std::nullopt;
        throw;
    }
}

std::optional<ConfinedFile> ConfinedFolder::openOwnFileIfPresent(const fs::path &relative, std::uint64_t byteLimit) const
{
    // Looked at by name first, never followed, so that another file's second
    // name is not even opened; asked again of the descriptor that is opened.
    if (const std::optional<Place> place = placeOf(relative, true)) {
        struct stat status{};
        if (::fstatat(place->parent.get(), place->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode) && status.st_nlink != 1)
            refuse(Kind::hardLinked, relative, "has " + std::to_string(status.st_nlink) + " names, not one");
    }
    std::optional<ConfinedFile> file = openFileIfPresent(relative, byteLimit);
    if (!file)
        return std::nullopt;
    // Asked again of the descriptor that was opened: the name may have changed meanwhile.
    struct stat status{};
    if (::fstat(file->descriptor(), &status) != 0)
        refuse(Kind::unreadable, relative, "cannot be read: " + errorText(errno), errno);
    if (status.st_nlink != 1)
        refuse(Kind::hardLinked, relative, "has " + std::to_string(status.st_nlink) + " names, not one");
    return file;
}
