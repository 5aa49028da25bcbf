#include "Platform/Core/FileCalls.h"

#include "Platform/Core/FileIO.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace FileCalls {

struct stat statusOf(int descriptor, const std::filesystem::path &path)
{
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        throw FileError::ofLook("Could not look at " + path.string(), errno);
    return status;
}

std::optional<struct stat> statusIn(int folder, const std::string &name, const std::filesystem::path &folderPath)
{
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        return status;
    const int error = errno;
    if (isNothingThere(error))
        return std::nullopt;
    throw FileError::ofLook("Could not look at " + (folderPath / name).string(), error);
}

void truncate(int descriptor, const std::filesystem::path &path)
{
    if (::ftruncate(descriptor, 0) != 0)
        throw FileError("Could not empty " + path.string(), errno);
}

std::size_t readAt(int descriptor, std::uint64_t offset, std::uint8_t *into, std::size_t size,
                   const std::filesystem::path &path)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(descriptor, into + done, size - done, off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw FileError("Could not read " + path.string(), errno);
        if (got == 0)
            break;
        done += std::size_t(got);
    }
    return done;
}

void restrictToOwner(int descriptor, const std::filesystem::path &path)
{
    if (::fchmod(descriptor, 0600) != 0)
        throw FileError("Could not restrict " + path.string() + " to its owner", errno);
}

void setModified(int descriptor, const struct timespec &modified, const std::filesystem::path &path)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
    if (::futimens(descriptor, times) != 0)
        throw FileError("Could not set the time of " + path.string(), errno);
}

void flushData(int descriptor, const std::filesystem::path &path)
{
    if (::fdatasync(descriptor) != 0)
        throw FileError("Could not write " + path.string(), errno);
}

void flush(int descriptor, const std::filesystem::path &path)
{
    if (::fsync(descriptor) != 0)
        throw FileError("Could not write " + path.string(), errno);
}

bool linkIfAbsent(int folder, const std::string &from, const std::string &to, const std::filesystem::path &folderPath)
{
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    throw FileError("Could not create " + (folderPath / to).string(), errno);
}

std::filesystem::path linkTarget(const std::filesystem::path &link)
{
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
        if (length < 0)
            throw FileError::ofLook("Could not read the link " + link.string(), errno);
        if (std::size_t(length) < target.size()) {
            target.resize(std::size_t(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

std::optional<int> whyNoFolderCanBeMadeIn(const std::filesystem::path &folder)
{
    std::string probe = (folder / ".lumora-write-check-XXXXXX").string();
    if (::mkdtemp(probe.data()) == nullptr)
        return errno;
    ::rmdir(probe.c_str());
    return std::nullopt;
}

} // namespace FileCalls
