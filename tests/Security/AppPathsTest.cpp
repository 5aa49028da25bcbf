#include "Platform/Core/FileIO.h"
#include "Security/AppPaths.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

struct StoreFileCase
{
    const char *name;
    // Puts something at `root / file`; `elsewhere` is a folder outside the root.
    std::function<void(const fs::path &root, const fs::path &elsewhere)> make;
    const char *why; // the whole reason; none for a root that is used
};

} // namespace

TEST(AppPaths, TheStoreAndKeyFilesAreUsedOnlyAsPlainFilesOfTheRootsOwn)
{
    const auto file = [](const char *name) {
        return [name](const fs::path &root, const fs::path &) { FileIO::writeFile(root / name, bytesOf("x")); };
    };
    const auto linkTo = [](const char *name, const char *target) {
        return [name, target](const fs::path &root, const fs::path &elsewhere) {
            fs::create_symlink(elsewhere / target, root / name);
        };
    };
    const StoreFileCase cases[] = {
        {"plain files", [&](const fs::path &root, const fs::path &elsewhere) {
             for (const char *name : AppPaths::storeFileNames)
                 file(name)(root, elsewhere);
         }, nullptr},
        {"a link to nowhere", linkTo("db.sqlite", "nowhere/db.sqlite"),
         "db.sqlite is a link to <elsewhere>/nowhere/db.sqlite, not a plain file in the data root"},
        {"a link to another root's store", linkTo("db.sqlite", "db.sqlite"),
         "db.sqlite is a link to <elsewhere>/db.sqlite, not a plain file in the data root"},
        {"a FIFO as the store", [](const fs::path &root, const fs::path &) { ::mkfifo((root / "db.sqlite").c_str(), 0600); },
         "db.sqlite is a FIFO, not a plain file in the data root"},
        {"a folder as the key", [](const fs::path &root, const fs::path &) { fs::create_directory(root / ".encryption_key"); },
         ".encryption_key is a folder, not a plain file in the data root"},
        {"the key as a link", linkTo(".encryption_key", "key"),
         ".encryption_key is a link to <elsewhere>/key, not a plain file in the data root"},
        {"the store's journal as a link", linkTo("db.sqlite-journal", "journal"),
         "db.sqlite-journal is a link to <elsewhere>/journal, not a plain file in the data root"},
        {"the conversion's backup as a link", linkTo("db.sqlite.backup", "backup"),
         "db.sqlite.backup is a link to <elsewhere>/backup, not a plain file in the data root"},
        {"the conversion's target as a link", linkTo("db_encrypted.sqlite", "db.sqlite"),
         "db_encrypted.sqlite is a link to <elsewhere>/db.sqlite, not a plain file in the data root"},
    };
    for (const StoreFileCase &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory home;
        const fs::path root = home.path() / "root";
        const fs::path elsewhere = home.path() / "elsewhere";
        fs::create_directories(root);
        fs::create_directories(elsewhere);
        FileIO::writeFile(elsewhere / "db.sqlite", bytesOf("another root's store"));
        c.make(root, elsewhere);

        const std::optional<std::string> why = AppPaths::whyUnusable(root);

        if (!c.why) {
            EXPECT_EQ(why, std::nullopt);
            continue;
        }
        std::string expected = c.why;
        if (const std::size_t at = expected.find("<elsewhere>"); at != std::string::npos)
            expected.replace(at, 11, elsewhere.string());
        EXPECT_EQ(why.value_or("(usable)"), expected);
        // Looking creates nothing, here or where a link leads.
        EXPECT_FALSE(FileIO::exists(elsewhere / "nowhere"));
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    }
}
