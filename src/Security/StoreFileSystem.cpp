#include "Security/StoreFileSystem.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/FileDescriptor.h"
#include "Security/AppPaths.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char fileSystemName[] = "lumora-store";

sqlite3_vfs *systemFileSystem = nullptr;
sqlite3_vfs storeFileSystem{};
// The system file system's own open(2), which checkedOpen() takes the place of.
using OpenCall = int (*)(const char *path, int flags, int mode);
OpenCall systemOpen = nullptr;

// The reason said last; said again only once another has been, or none.
std::mutex saidLock;
std::string lastSaid;

void say(const std::optional<std::string> &why)
{
    std::lock_guard hold(saidLock);
    if (!why) {
        lastSaid.clear();
        return;
    }
    if (*why == lastSaid)
        return;
    lastSaid = *why;
    Console::print("Database: " + *why);
}

// Why the file at `path`, whose status (taken without following a link) is
// `status`, is no plain file with no other name.
std::optional<std::string> whyNotOwnFile(const char *path, const struct stat &status)
{
    const std::string name = std::filesystem::path(path).filename().string();
    if (S_ISLNK(status.st_mode) || !S_ISREG(status.st_mode))
        return name + " is " + AppPaths::kindOf(status, path) + ", not a plain file of Lumora's own";
    // A second name may be any file of the user's, which SQLite would write
    // and truncate; which of the names is the first cannot be told.
    if (status.st_nlink > 1)
        return name + " has " + (status.st_nlink == 2 ? "a second name" : "other names") + " (" +
               std::to_string(status.st_nlink) + " links), not a file of Lumora's own alone";
    return std::nullopt;
}

// Set on a thread while the store's file system has the system's open a file
// for it (in xOpen, and in xShmMap, where SQLite opens the shared index):
// every open(2) the system's file system makes then is checked. Opens outside
// it (a folder opened to sync it, the random source) are the system's own.
thread_local bool checking = false;
thread_local bool checkedAny = false;
thread_local std::optional<std::string> refused;

class CheckedOpens
{
public:
    CheckedOpens()
    {
        checking = true;
        checkedAny = false;
        refused.reset();
    }
    ~CheckedOpens()
    {
        checking = false;
        if (checkedAny)
            say(refused);
    }
    CheckedOpens(const CheckedOpens &) = delete;
    CheckedOpens &operator=(const CheckedOpens &) = delete;
};

// SQLite keeps its files above standard error: when a file it opens lands on
// descriptor 0, 1 or 2 it closes that and fills the slot by opening the null
// device read-only, with exactly these flags (every open of a file of its
// own carries O_CLOEXEC). That open is the system's own when it gives a
// character device in such a slot; anything else by that name is refused.
bool isGuardOfTheLowDescriptors(const char *path, int flags)
{
    return flags == O_RDONLY && std::strcmp(path, "/dev/null") == 0;
}

int openGuardOfTheLowDescriptors(const char *path, int flags, int mode)
{
    FileDescriptor descriptor(systemOpen(path, flags | O_NOFOLLOW, mode));
    if (descriptor.get() < 0)
        return -1;
    struct stat status {};
    if (descriptor.get() > STDERR_FILENO || ::fstat(descriptor.get(), &status) != 0 || !S_ISCHR(status.st_mode)) {
        errno = EPERM;
        return -1;
    }
    return descriptor.release();
}

// The system's open(2), which opens only a plain file with no other name and
// never through a link while `checking` holds.
int checkedOpen(const char *path, int flags, int mode)
{
    if (!checking)
        return systemOpen(path, flags, mode);
    if (isGuardOfTheLowDescriptors(path, flags))
        return openGuardOfTheLowDescriptors(path, flags, mode);
    checkedAny = true;
    // Looked at by its name first, so that a user's file found there is not
    // even opened.
    struct stat status {};
    if (::lstat(path, &status) == 0) {
        refused = whyNotOwnFile(path, status);
        if (refused) {
            errno = EPERM;
            return -1;
        }
    }
    const int descriptor = systemOpen(path, flags | O_NOFOLLOW, mode);
    if (descriptor < 0) {
        if (errno == ELOOP)
            refused = std::filesystem::path(path).filename().string() + " is a link, not a plain file of Lumora's own";
        return descriptor;
    }
    // What was opened decides: a name changed since it was looked at shows here.
    if (::fstat(descriptor, &status) != 0) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    refused = whyNotOwnFile(path, status);
    if (refused) {
        ::close(descriptor);
        errno = EPERM;
        return -1;
    }
    return descriptor;
}

// The system's file methods with the shared index's mapping checked: SQLite
// opens the index (the "-shm" file) there, not through xOpen. The system's
// methods find their own state in the file, whichever table points to them.
struct CheckedMethods
{
    sqlite3_io_methods methods;
    const sqlite3_io_methods *system;
};
std::mutex methodsLock;
std::map<const sqlite3_io_methods *, CheckedMethods> checkedMethods; // by the system's table; entries never move

int mapSharedMemory(sqlite3_file *file, int region, int size, int extend, void volatile **memory)
{
    const auto *methods = reinterpret_cast<const CheckedMethods *>(file->pMethods);
    CheckedOpens checked;
    return methods->system->xShmMap(file, region, size, extend, memory);
}

const sqlite3_io_methods *withCheckedSharedMemory(const sqlite3_io_methods *system)
{
    if (system->iVersion < 2 || !system->xShmMap)
        return system;
    std::lock_guard hold(methodsLock);
    const auto [entry, made] = checkedMethods.try_emplace(system, CheckedMethods{*system, system});
    if (made)
        entry->second.methods.xShmMap = mapSharedMemory;
    return &entry->second.methods;
}

int openStoreFile(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    int result = SQLITE_OK;
    {
        CheckedOpens checked;
        result = systemFileSystem->xOpen(systemFileSystem, name, file, flags, outFlags);
    }
    if (result == SQLITE_OK && file->pMethods)
        file->pMethods = withCheckedSharedMemory(file->pMethods);
    return result;
}

// A path that leads through a link is refused, not resolved: the link's
// target would be opened as the store, with its side files beside it.
int fullPathname(sqlite3_vfs *, const char *name, int size, char *out)
{
    const int result = systemFileSystem->xFullPathname(systemFileSystem, name, size, out);
    if (result != SQLITE_OK_SYMLINK)
        return result;
    say(std::string(name) + " is reached through a link, not a file of Lumora's own");
    return SQLITE_CANTOPEN_SYMLINK;
}

} // namespace

namespace StoreFileSystem {

const char *name()
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        // Left unregistered when the system's file system cannot be checked
        // this way: every open by this name then fails.
        systemFileSystem = sqlite3_vfs_find("unix");
        if (!systemFileSystem || systemFileSystem->iVersion < 3 || !systemFileSystem->xSetSystemCall)
            return;
        systemOpen = reinterpret_cast<OpenCall>(systemFileSystem->xGetSystemCall(systemFileSystem, "open"));
        if (!systemOpen ||
            systemFileSystem->xSetSystemCall(systemFileSystem, "open",
                                             reinterpret_cast<sqlite3_syscall_ptr>(checkedOpen)) != SQLITE_OK)
            return;
        storeFileSystem = *systemFileSystem;
        storeFileSystem.pNext = nullptr;
        storeFileSystem.zName = fileSystemName;
        storeFileSystem.xOpen = openStoreFile;
        storeFileSystem.xFullPathname = fullPathname;
        sqlite3_vfs_register(&storeFileSystem, 0);
    });
    return fileSystemName;
}

std::filesystem::path pathToOpen(const std::filesystem::path &file)
{
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::canonical(file.parent_path(), error);
    return error ? file : folder / file.filename();
}

} // namespace StoreFileSystem
