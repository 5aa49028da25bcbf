#include "Platform/FileIO.h"

#include "Platform/Crypto.h"
#include "Platform/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

} // namespace

FileError::FileError(const std::string &what, int errorNumber)
    : std::runtime_error(what + ": " + std::strerror(errorNumber)), m_errno(errorNumber)
{
}

namespace FileIO {

bool exists(const std::filesystem::path &path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

Bytes readFile(const std::filesystem::path &path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail("Could not open " + path.string(), errno);
    struct stat info;
    if (::fstat(fd.get(), &info) != 0)
        fail("Could not read " + path.string(), errno);
    if (S_ISDIR(info.st_mode))
        fail("Could not read " + path.string(), EISDIR);
    Bytes bytes;
    bytes.reserve(size_t(info.st_size));
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Could not read " + path.string(), errno);
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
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
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + Crypto::toHex(Crypto::randomBytes(6));
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0)
        fail("Could not create " + temporary.string(), errno);
    TemporaryFile cleanup(temporary);
    writeAll(fd.get(), bytes, temporary);
    if (::fdatasync(fd.get()) != 0)
        fail("Could not flush " + temporary.string(), errno);
    if (!fd.close())
        fail("Could not write " + temporary.string(), errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        fail("Could not move " + temporary.string() + " to " + path.string(), errno);
    cleanup.release();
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
