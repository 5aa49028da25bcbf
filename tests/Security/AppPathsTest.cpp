#include "Platform/Core/FileIO.h"
#include "Security/AppPaths.h"
#include "Support/FolderState.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

struct StoreFileCase
{
    const char *name;
    // Puts something at `root / file`; `elsewhere` is a folder outside the root.
    std::function<void(const fs::path &root, const fs::path &elsewhere)> make;
    std::optional<std::string> why; // the whole reason; none for a root that is used
};

} // namespace

// A store or key file is used only as a plain file with no other name, and a
// media folder only as a folder of the root's: a link or a second name there
// refuses the root, since writing or a mode change through it would change a
// file outside. The one second name that is the root's own is the temporary
// name an interrupted key write left.
TEST(AppPaths, TheStoreKeyAndMediaFoldersAreUsedOnlyAsTheRootsOwn)
{
    const auto file = [](const char *name) {
        return [name](const fs::path &root, const fs::path &) { FileIO::writeFile(root / name, bytesOf("x")); };
    };
    const auto linkTo = [](const char *name, const char *target) {
        return [name, target](const fs::path &root, const fs::path &elsewhere) {
            fs::create_symlink(elsewhere / target, root / name);
        };
    };
    // A second name of the user's notes outside the root.
    const auto secondName = [](const char *name) {
        return [name](const fs::path &root, const fs::path &elsewhere) {
            fs::create_hard_link(elsewhere / "notes.txt", root / name);
        };
    };
    const char *leftover = ".encryption_key.tmp-0123456789ab";
    std::vector<StoreFileCase> cases = {
        {"plain files", [&](const fs::path &root, const fs::path &elsewhere) {
             for (const char *name : AppPaths::storeFileNames)
                 file(name)(root, elsewhere);
             for (const char *folder : {"frames", "chunks", "audio"})
                 fs::create_directory(root / folder);
         }, std::nullopt},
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
        {"the key with the name its interrupted write left",
         [&](const fs::path &root, const fs::path &) {
             FileIO::writeFile(root / leftover, Bytes(32, 7), 0600);
             fs::create_hard_link(root / leftover, root / ".encryption_key");
         },
         std::nullopt},
        {"the key with a name left by its write and one outside",
         [&](const fs::path &root, const fs::path &elsewhere) {
             fs::create_hard_link(elsewhere / "notes.txt", root / ".encryption_key");
             fs::create_hard_link(elsewhere / "notes.txt", root / leftover);
         },
         ".encryption_key has a second name (2 links), not a file of Lumora's own alone"},
        {"a name of the key write's kind that is another file",
         [&](const fs::path &root, const fs::path &elsewhere) {
             fs::create_hard_link(elsewhere / "notes.txt", root / ".encryption_key");
             FileIO::writeFile(root / leftover, Bytes(32, 7), 0600);
         },
         ".encryption_key has a second name (2 links), not a file of Lumora's own alone"},
        {"the store with two more names",
         [](const fs::path &root, const fs::path &elsewhere) {
             fs::create_hard_link(elsewhere / "notes.txt", root / "db.sqlite");
             fs::create_hard_link(elsewhere / "notes.txt", elsewhere / "notes copy.txt");
         },
         "db.sqlite has other names (3 links), not a file of Lumora's own alone"},
        {"frames as a link", linkTo("frames", "frames"), "frames is a link to <elsewhere>/frames, not a folder in the data root"},
        {"chunks as a link", linkTo("chunks", "frames"), "chunks is a link to <elsewhere>/frames, not a folder in the data root"},
        {"audio as a link", linkTo("audio", "frames"), "audio is a link to <elsewhere>/frames, not a folder in the data root"},
        {"audio as a file", file("audio"), "audio is a file, not a folder in the data root"},
    };
    for (const char *name : AppPaths::storeFileNames)
        cases.push_back({name, secondName(name),
                         std::string(name) + " has a second name (2 links), not a file of Lumora's own alone"});
    for (const StoreFileCase &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory home;
        const fs::path root = home.path() / "root";
        const fs::path elsewhere = home.path() / "elsewhere";
        fs::create_directories(root);
        fs::create_directories(elsewhere / "frames");
        FileIO::writeFile(elsewhere / "db.sqlite", bytesOf("another root's store"));
        FileIO::writeFile(elsewhere / "frames" / "holiday.jpg", bytesOf("a photo"), 0644);
        FileIO::writeFile(elsewhere / "notes.txt", bytesOf("the user's notes, 41 bytes of plain text.\n"), 0644);
        c.make(root, elsewhere);
        const auto outsideBefore = folderState(elsewhere);
        const auto rootBefore = folderState(root);

        const std::optional<std::string> why = AppPaths::whyUnusable(root);

        // Looking changes nothing, here or where a link or a second name leads.
        EXPECT_EQ(folderState(elsewhere), outsideBefore);
        EXPECT_EQ(folderState(root), rootBefore);
        if (!c.why) {
            EXPECT_EQ(why, std::nullopt);
            continue;
        }
        std::string expected = *c.why;
        if (const std::size_t at = expected.find("<elsewhere>"); at != std::string::npos)
            expected.replace(at, 11, elsewhere.string());
        EXPECT_EQ(why.value_or("(usable)"), expected);
    }
}

// The root's own path is made whole before anything is made: a ".." takes
// away the folder written before it, as the path reads, and "." and a
// trailing separator go.
TEST(AppPaths, TheRootsPathIsMadeWholeAsItReads)
{
    TemporaryDirectory home;
    const fs::path base = home.path();
    struct Case
    {
        std::string given;
        fs::path resolved;
    };
    const Case cases[] = {
        {(base / "x/../new2").string(), base / "new2"},
        {(base / "./a/./b/").string(), base / "a/b"},
        {(base / "a/b/../../c/..").string(), base},
        {"relative/../data", fs::current_path() / "data"},
        {"/../..//data/", "/data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        ScopedEnvironment environment("LUMORA_DATA_DIR", c.given);
        EXPECT_EQ(AppPaths::resolveDataRoot(), c.resolved);
    }
    EXPECT_TRUE(fs::is_empty(base)) << "resolving makes nothing";
}
