#include "Platform/Core/FileIO.h"
#include "Security/StoreFileSystem.h"
#include "Support/StandardInputClosed.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>

namespace {

namespace fs = std::filesystem;

struct PlantedStore
{
    const char *what;
    // Puts something at `store` that leads to the user's file `users`, or
    // returns the path that leads there.
    std::function<fs::path(const fs::path &store, const fs::path &users)> plant;
    std::string said; // the line the file system says
};

} // namespace

// A connection made with the store's file system opens as the store no link
// to a user's file, no second name of one and no path through a linked
// folder, even without SQLITE_OPEN_NOFOLLOW: the user's file is never opened
// and keeps every byte. Said once, for as long as the same reason holds.
TEST(StoreFileSystemTest, NoLinkNorSecondNameOfAUsersFileOpensAsTheStore)
{
    TemporaryDirectory root;
    TemporaryDirectory outside;
    const fs::path users = outside.path() / "users.sqlite";
    const Bytes usersBytes = bytesOf("the user's own file, which no store may open\n");
    FileIO::writeFile(users, usersBytes, 0644);
    fs::create_directory_symlink(outside.path(), root.path() / "linked");

    const PlantedStore cases[] = {
        {"a second name",
         [](const fs::path &store, const fs::path &to) {
             fs::create_hard_link(to, store);
             return store;
         },
         "Database: db.sqlite has a second name (2 links), not a file of Lumora's own alone"},
        {"a link",
         [](const fs::path &store, const fs::path &to) {
             fs::create_symlink(to, store);
             return store;
         },
         "Database: " + (root.path() / "db.sqlite").string() + " is reached through a link, not a file of Lumora's own"},
        {"a path through a linked folder", [&](const fs::path &, const fs::path &) {
             return root.path() / "linked" / "users.sqlite";
         },
         "Database: " + (root.path() / "linked" / "users.sqlite").string() +
             " is reached through a link, not a file of Lumora's own"},
    };
    for (const PlantedStore &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path store = root.path() / "db.sqlite";
        const fs::path opened = c.plant(store, users);
        ReadWatch watch(users);
        ConsoleCapture console;
        for (int attempt = 0; attempt < 2; ++attempt) {
            sqlite3 *raw = nullptr;
            const int result = sqlite3_open_v2(opened.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                               StoreFileSystem::name());
            const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> connection(raw, sqlite3_close);
            EXPECT_TRUE(result != SQLITE_OK ||
                        sqlite3_exec(raw, "CREATE TABLE note (text TEXT)", nullptr, nullptr, nullptr) != SQLITE_OK);
        }
        EXPECT_EQ(console.lines(), std::vector<std::string>{c.said});
        EXPECT_EQ(watch.reads(), std::vector<std::string>{});
        EXPECT_EQ(FileIO::readFile(users, UINT64_MAX), usersBytes);
        fs::remove(store);
    }

    // The store's own file, with no other name, opens.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2((root.path() / "db.sqlite").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              StoreFileSystem::name()),
              SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> connection(raw, sqlite3_close);
    EXPECT_EQ(sqlite3_exec(raw, "CREATE TABLE note (text TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
}

// With standard input closed the store's first file lands on descriptor 0,
// and SQLite fills that slot with the null device: that open goes through and
// the store opens. The null device named as the store is still refused, read
// or written, and with it open nothing is written to it.
TEST(StoreFileSystemTest, TheNullDeviceOpensOnlyAsSQLitesGuardOfTheLowDescriptors)
{
    TemporaryDirectory root;
    {
        ConsoleCapture console;
        StandardInputClosed closed;
        sqlite3 *raw = nullptr;
        const int result = sqlite3_open_v2((root.path() / "db.sqlite").c_str(), &raw,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, StoreFileSystem::name());
        const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> connection(raw, sqlite3_close);
        ASSERT_EQ(result, SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, "CREATE TABLE note (text TEXT)", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw);
        EXPECT_TRUE(StandardInputClosed::holdsCharacterDevice()) << "the null device fills descriptor 0";
        EXPECT_EQ(console.lines(), std::vector<std::string>{});
    }

    ConsoleCapture console;
    for (const int flags : {SQLITE_OPEN_READONLY, SQLITE_OPEN_READWRITE}) {
        SCOPED_TRACE(flags);
        StandardInputClosed closed;
        sqlite3 *raw = nullptr;
        const int result = sqlite3_open_v2("/dev/null", &raw, flags, StoreFileSystem::name());
        const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> connection(raw, sqlite3_close);
        EXPECT_TRUE(result != SQLITE_OK ||
                    sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK);
    }
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Database: null is a device, not a plain file of Lumora's own"});
}
