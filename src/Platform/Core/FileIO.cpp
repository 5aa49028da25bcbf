#include "Platform/Core/FileIO.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string &what, int errorNumber)
{
    throw FileError(what, errorNumber);
}

void writeAll(int fd, const Bytes &bytes, const std::filesystem::path &path)
{
    if (!FileDescriptor::writeAll(fd, bytes))
        fail("Could not write " + path.string(), errno);
}

[[noreturn]] void refuse(const std::filesystem::path &path, mode_t mode)
{
    throw FileError::withMessage("Could not read " + path.string() + ": it is " + fileKindOf(mode) + ", not a plain file",
                                 S_ISDIR(mode) ? EISDIR : EINVAL);
}

} // namespace

FileError::FileError(const std::string &what, int errorNumber)
    : std::runtime_error(what + ": " + std::strerror(errorNumber)), m_errno(errorNumber),
      m_cause(causeOfErrorNumber(errorNumber))
{
}

FileError::FileError(WholeMessage, const std::string &message, int errorNumber)
    : std::runtime_error(message), m_errno(errorNumber), m_cause(causeOfErrorNumber(errorNumber))
{
}

FileError FileError::ofLook(const std::string &what, int errorNumber)
{
    FileError error(what, errorNumber);
    error.m_cause = causeOfFailedLook(errorNumber);
    return error;
}

FileError FileError::withMessage(const std::string &message, int errorNumber)
{
    return FileError(WholeMessage{}, message, errorNumber);
}

namespace FileIO {

bool exists(const std::filesystem::path &path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0)
        return true;
    const int error = errno;
    if (isNothingThere(error))
        return false;
    throw FileError::ofLook("Could not look at " + path.string(), error);
}

namespace {

Status statusOf(const struct stat &info)
{
    Status status;
    if (S_ISREG(info.st_mode))
        status.type = Status::Type::file;
    else if (S_ISDIR(info.st_mode))
        status.type = Status::Type::folder;
    else if (S_ISLNK(info.st_mode))
        status.type = Status::Type::link;
    status.size = std::uint64_t(info.st_size);
    status.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    return status;
}

// A failed look by the one rule: nothing there is the content's, any other
// failure leaves what lies there unknown.
[[noreturn]] void failLook(const std::string &what, int errorNumber)
{
    if (isNothingThere(errorNumber))
        throw FileError(what, errorNumber);
    throw FileError::ofLook(what, errorNumber);
}

} // namespace

std::optional<Status> statusAt(const std::filesystem::path &path, Links links)
{
    struct stat info;
    const int result = links == Links::followed ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (result == 0)
        return statusOf(info);
    const int error = errno;
    if (isNothingThere(error))
        return std::nullopt;
    throw FileError::ofLook("Could not look at " + path.string(), error);
}

std::filesystem::path canonical(const std::filesystem::path &path)
{
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error)
        failLook("Could not look at " + path.string(), error.value());
    return resolved;
}

std::filesystem::path currentFolder()
{
    std::error_code error;
    std::filesystem::path folder = std::filesystem::current_path(error);
    if (error)
        throw FileError::ofLook("Could not look at the current folder", error.value());
    return folder;
}

std::filesystem::path absolute(const std::filesystem::path &path)
{
    return path.is_absolute() ? path : currentFolder() / path;
}

std::uint64_t availableBytes(const std::filesystem::path &path)
{
    struct statvfs info;
    if (::statvfs(path.c_str(), &info) != 0)
        failLook("Could not look at the space left for " + path.string(), errno);
    return std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize);
}

void rename(const std::filesystem::path &from, const std::filesystem::path &to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        fail("Could not move " + from.string() + " to " + to.string(), errno);
}

bool renameIfAbsent(const std::filesystem::path &from, const std::filesystem::path &to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    fail("Could not move " + from.string() + " to " + to.string(), errno);
}

void createFolders(const std::filesystem::path &folder, unsigned mode)
{
    if (folder.empty())
        return;
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode))
            fail("Could not make the folder " + folder.string(), ENOTDIR);
        return;
    }
    if (!isNothingThere(errno))
        throw FileError::ofLook("Could not look at " + folder.string(), errno);
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder)
        createFolders(parent, mode);
    if (::mkdir(folder.c_str(), mode_t(mode)) != 0 && errno != EEXIST)
        fail("Could not make the folder " + folder.string(), errno);
    if (::stat(folder.c_str(), &info) != 0)
        failLook("Could not look at " + folder.string(), errno);
    if (!S_ISDIR(info.st_mode))
        fail("Could not make the folder " + folder.string(), ENOTDIR);
}

bool removeTree(const std::filesystem::path &path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
        if (isNothingThere(errno))
            return false;
        throw FileError::ofLook("Could not look at " + path.string(), errno);
    }
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        fail("Could not remove " + path.string(), error.value());
    return true;
}

ReadableFile openForReading(const std::filesystem::path &path)
{
    // Opening a FIFO without O_NONBLOCK waits for a writer, and a device may
    // wait too: the descriptor is opened without waiting and then looked at.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int openError = errno;
        // A socket cannot be opened at all; say what it is rather than ENXIO's text.
        struct stat found;
        if (openError == ENXIO && ::stat(path.c_str(), &found) == 0 && S_ISSOCK(found.st_mode))
            refuse(path, found.st_mode);
        fail("Could not open " + path.string(), openError);
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0)
        fail("Could not read " + path.string(), errno);
    if (!S_ISREG(info.st_mode))
        refuse(path, info.st_mode);
    return ReadableFile{std::move(fd), std::uint64_t(info.st_size), path};
}

void readInPieces(const ReadableFile &file, std::size_t pieceSize,
                  const std::function<void(const std::uint8_t *data, std::size_t size)> &consume)
{
    Bytes buffer(std::max<std::size_t>(pieceSize, 1));
    for (;;) {
        const ssize_t n = ::read(file.descriptor.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Could not read " + file.path.string(), errno);
        }
        if (n == 0)
            break;
        consume(buffer.data(), std::size_t(n));
    }
}

void readInPieces(const std::filesystem::path &path, std::size_t pieceSize,
                  const std::function<void(const std::uint8_t *data, std::size_t size)> &consume)
{
    readInPieces(openForReading(path), pieceSize, consume);
}

Bytes readFile(const std::filesystem::path &path, std::uint64_t limit)
{
    const ReadableFile file = openForReading(path);
    const auto tooLarge = [&] {
        return FileError::withMessage("Could not read " + path.string() + ": it is larger than the " + std::to_string(limit) + " bytes it may hold",
                                      EFBIG);
    };
    if (file.size > limit)
        throw tooLarge();
    Bytes bytes;
    bytes.reserve(std::size_t(file.size));
    readInPieces(file, std::size_t(1) << 16, [&](const std::uint8_t *data, std::size_t size) {
        if (size > limit - bytes.size())
            throw tooLarge();
        bytes.insert(bytes.end(), data, data + size);
    });
    return bytes;
}

std::optional<std::string> readTextIfPresent(const std::filesystem::path &path, std::uint64_t limit)
{
    try {
        const Bytes bytes = readFile(path, limit);
        return std::string(bytes.begin(), bytes.end());
    } catch (const FileError &error) {
        if (isNothingThere(error.errorNumber()))
            return std::nullopt;
        throw;
    }
}

void writeFile(const std::filesystem::path &path, const Bytes &bytes, unsigned mode)
{
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0)
        fail("Could not create " + path.string(), errno);
    writeAll(fd.get(), bytes, path);
    if (!fd.close())
        fail("Could not write " + path.string(), errno);
}

void writeFileDurably(const std::filesystem::path &path, const Bytes &bytes, unsigned mode)
{
    DurableFileWriter writer(path, mode);
    writer.write(bytes);
    writer.commit();
}

bool writeFileDurablyIfAbsent(const std::filesystem::path &path, const Bytes &bytes, unsigned mode)
{
    DurableFileWriter writer(path, mode);
    writer.write(bytes);
    return writer.commitIfAbsent();
}

bool createPrivateDirectories(const std::filesystem::path &folder)
{
    if (folder.empty())
        return false;
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0) {
        const std::filesystem::path parent = folder.parent_path();
        if (!parent.empty() && parent != folder && ::stat(parent.c_str(), &info) != 0)
            createPrivateDirectories(parent);
        // mkdir() applies the umask, which can only take bits away from 0700.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (::stat(folder.c_str(), &info) != 0)
            return false;
    }
    if (!S_ISDIR(info.st_mode))
        return false;
    if ((info.st_mode & 0077) != 0)
        ::chmod(folder.c_str(), info.st_mode & 0700);
    return true;
}

bool removeFile(const std::filesystem::path &path, std::string *error)
{
    if (::unlink(path.c_str()) == 0)
        return true;
    if (error)
        *error = FileError("Could not remove " + path.string(), errno).what();
    return false;
}

std::string makeUuidString()
{
    Bytes random = Crypto::randomBytes(16);
    random[6] = std::uint8_t((random[6] & 0x0f) | 0x40);
    random[8] = std::uint8_t((random[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  random[0], random[1], random[2], random[3], random[4], random[5], random[6], random[7], random[8],
                  random[9], random[10], random[11], random[12], random[13], random[14], random[15]);
    return text;
}

} // namespace FileIO

TemporaryFile &TemporaryFile::operator=(TemporaryFile &&other) noexcept
{
    if (this != &other) {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

TemporaryFile::~TemporaryFile()
{
    if (!m_path.empty())
        ::unlink(m_path.c_str());
}

DurableFileWriter::DurableFileWriter(std::filesystem::path target, unsigned mode) : m_target(std::move(target))
{
    std::filesystem::path temporary = m_target;
    temporary += ".tmp-" + Crypto::toHex(Crypto::randomBytes(6));
    m_fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (m_fd.get() < 0)
        fail("Could not create " + temporary.string(), errno);
    m_temporary = TemporaryFile(std::move(temporary));
}

void DurableFileWriter::write(const std::uint8_t *data, std::size_t size)
{
    if (!FileDescriptor::writeAll(m_fd.get(), data, size))
        fail("Could not write " + m_temporary.path().string(), errno);
}

void DurableFileWriter::flushAndClose()
{
    const std::filesystem::path &temporary = m_temporary.path();
    if (::fdatasync(m_fd.get()) != 0)
        fail("Could not flush " + temporary.string(), errno);
    if (!m_fd.close())
        fail("Could not write " + temporary.string(), errno);
}

void DurableFileWriter::commit()
{
    flushAndClose();
    const std::filesystem::path &temporary = m_temporary.path();
    if (::rename(temporary.c_str(), m_target.c_str()) != 0)
        fail("Could not move " + temporary.string() + " to " + m_target.string(), errno);
    m_temporary.release();
}

bool DurableFileWriter::commitIfAbsent()
{
    flushAndClose();
    const std::filesystem::path &temporary = m_temporary.path();
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, m_target.c_str(), RENAME_NOREPLACE) == 0) {
        m_temporary.release();
        return true;
    }
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS)
        fail("Could not move " + temporary.string() + " to " + m_target.string(), errno);
    // A file system that cannot rename without replacing: a second name, which
    // is refused just as well when the target is taken. The temporary name goes
    // with the writer.
    if (::link(temporary.c_str(), m_target.c_str()) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    fail("Could not move " + temporary.string() + " to " + m_target.string(), errno);
}
