#include "Platform/Core/Paths.h"

#include "Platform/Core/FileDescriptor.h"
#include "Platform/Core/FileIO.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Creates `folder` with mode 0700 when missing and checks that it is a real
// folder of ours that nobody else can enter.
void ensurePrivateFolder(const std::filesystem::path &folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw FileError("Could not create " + folder.string(), errno);
    struct stat info;
    if (::lstat(folder.c_str(), &info) != 0)
        throw FileError("Could not inspect " + folder.string(), errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        throw FileError("Refusing to use " + folder.string(), EPERM);
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        throw FileError("Could not protect " + folder.string(), errno);
}

} // namespace

namespace Paths {

std::filesystem::path resolvedPath(const std::filesystem::path &path)
{
    std::filesystem::path existing = path;
    if (existing.is_relative()) {
        std::error_code failed;
        existing = std::filesystem::current_path(failed) / path;
        if (failed)
            throw FileError::ofLook("Could not look at the current folder", failed.value());
    }
    const std::filesystem::path absolute = existing;
    // Up from the whole path to the nearest part that exists; the rest follows.
    std::filesystem::path rest;
    for (;;) {
        if (char *real = ::realpath(existing.c_str(), nullptr)) {
            const std::filesystem::path resolved(real);
            std::free(real);
            return rest.empty() ? resolved : (resolved / rest).lexically_normal();
        }
        const int error = errno;
        if (!isNothingThere(error))
            throw FileError::ofLook("Could not look at " + existing.string(), error);
        const std::filesystem::path parent = existing.parent_path();
        if (parent == existing || parent.empty())
            return absolute.lexically_normal();
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = parent;
    }
}

std::filesystem::path homeDirectory()
{
    std::string home = environment("HOME");
    if (home.empty()) {
        if (const passwd *entry = ::getpwuid(::getuid()))
            home = entry->pw_dir;
    }
    return home;
}

std::filesystem::path applicationSupportDirectory()
{
    const std::string dataHome = environment("XDG_DATA_HOME");
    if (!dataHome.empty() && dataHome.front() == '/')
        return dataHome;
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path privateTemporaryDirectory()
{
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    std::filesystem::path folder;
    if (!runtime.empty() && runtime.front() == '/' && ::access(runtime.c_str(), W_OK) == 0)
        folder = std::filesystem::path(runtime) / "com.lumora.Lumora";
    else
        folder = "/tmp/com.lumora.Lumora-" + std::to_string(::getuid());
    ensurePrivateFolder(folder);
    return folder;
}

std::filesystem::path writePrivateTemporaryFile(const Bytes &bytes, const std::string &extension)
{
    return writePrivateTemporaryFile(extension, [&](const PieceWriter &write) { write(bytes.data(), bytes.size()); });
}

std::filesystem::path writePrivateTemporaryFile(const std::string &extension,
                                                const std::function<void(const PieceWriter &write)> &produce)
{
    const std::filesystem::path path = privateTemporaryDirectory() / (FileIO::makeUuidString() + "." + extension);
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        throw FileError("Could not create " + path.string(), errno);
    TemporaryFile cleanup(path);
    produce([&](const std::uint8_t *data, std::size_t size) {
        if (!FileDescriptor::writeAll(fd.get(), data, size))
            throw FileError("Could not write " + path.string(), errno);
    });
    if (!fd.close())
        throw FileError("Could not write " + path.string(), errno);
    return cleanup.release();
}

namespace {

bool isTemporaryCopyName(const std::string &name)
{
    if (name.size() < 38 || name[36] != '.')
        return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    }
    return name.find('/', 37) == std::string::npos;
}

} // namespace

void removeStalePrivateTemporaryFiles(std::chrono::system_clock::time_point writtenBefore)
{
    std::error_code error;
    std::filesystem::path folder;
    try {
        folder = privateTemporaryDirectory();
    } catch (const FileError &) {
        return;
    }
    // Only the copies made by writePrivateTemporaryFile (a UUID, "." and an
    // extension) go: the folder also holds the sockets of running copies.
    for (const auto &entry : std::filesystem::directory_iterator(folder, error))
        if (isTemporaryCopyName(entry.path().filename().string())) {
            const auto written = std::filesystem::last_write_time(entry.path(), error);
            if (!error && std::chrono::file_clock::to_sys(written) < writtenBefore)
                std::filesystem::remove(entry.path(), error);
        }
}

} // namespace Paths
