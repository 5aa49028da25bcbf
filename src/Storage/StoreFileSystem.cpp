#include "Storage/StoreFileSystem.h"

#include "Platform/Core/Console.h"
#include "Security/AppPaths.h"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace {

constexpr char fileSystemName[] = "lumora-store";

sqlite3_vfs *systemFileSystem = nullptr;
sqlite3_vfs storeFileSystem{};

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

int openStoreFile(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    // The write-ahead log's shared index is opened only after the log itself,
    // so the log's opening speaks for both.
    constexpr int storeFiles = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL;
    if (name && (flags & storeFiles)) {
        const std::optional<std::string> why =
            AppPaths::whyStoreFilesUnusable(std::filesystem::path(name).parent_path());
        say(why);
        if (why) {
            file->pMethods = nullptr;
            return SQLITE_CANTOPEN;
        }
    }
    return systemFileSystem->xOpen(systemFileSystem, name, file, flags, outFlags);
}

} // namespace

namespace StoreFileSystem {

const char *name()
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        systemFileSystem = sqlite3_vfs_find(nullptr);
        storeFileSystem = *systemFileSystem;
        storeFileSystem.pNext = nullptr;
        storeFileSystem.zName = fileSystemName;
        storeFileSystem.xOpen = openStoreFile;
        sqlite3_vfs_register(&storeFileSystem, 0);
    });
    return fileSystemName;
}

} // namespace StoreFileSystem
