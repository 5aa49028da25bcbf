#include "Platform/Core/ConfinedFolder.h"

#include "Support/TestSupport.h"
#include "Platform/Core/FolderEntries.h"
#include "Support/DescriptorsTaken.h"
#include "Support/UnreadableFolder.h"
#include "Support/UnremovableFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Kind = ConfinedFileError::Kind;

void writeText(const fs::path &file, const std::string &text)
{
    std::ofstream(file, std::ios::binary) << text;
}

std::string contentOf(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ConfinedFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(m_folder);
        writeText(m_outside, "the user's own file");
    }

    // The kind of refusal `action` throws, or none.
    static std::optional<Kind> refusalOf(const std::function<void()> &action)
    {
        try {
            action();
        } catch (const ConfinedFileError &error) {
            // One line, naming what it concerns.
            EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos) << error.what();
            return error.kind();
        }
        return std::nullopt;
    }

    TemporaryDirectory m_root;
    fs::path m_folder = m_root.path() / "models";
    fs::path m_outside = m_root.path() / "outside.txt";
};

TEST_F(ConfinedFolderTest, ReadsOnlyPlainFilesInsideWithoutWaiting)
{
    writeText(m_folder / "config.json", "{}");
    fs::create_directories(m_folder / "sub");
    writeText(m_folder / "sub" / "inner.json", "[1]");
    writeText(m_folder / "large.bin", std::string(4097, 'x'));
    fs::create_symlink(m_outside, m_folder / "link.json");
    fs::create_symlink(m_root.path() / "nowhere", m_folder / "dangling.json");
    fs::create_symlink("/dev/zero", m_folder / "zero.json");
    ASSERT_EQ(::mkfifo((m_folder / "pipe.json").c_str(), 0600), 0);
    fs::create_directories(m_root.path() / "elsewhere");
    writeText(m_root.path() / "elsewhere" / "inner.json", "outside");
    fs::create_symlink(m_root.path() / "elsewhere", m_folder / "linked");

    const ConfinedFolder folder(m_folder);
    EXPECT_EQ(folder.readFile("config.json", 4096), "{}");
    EXPECT_EQ(folder.readFile("sub/inner.json", 4096), "[1]");

    const struct
    {
        const char *name;
        Kind kind;
    } refused[] = {
        {"link.json", Kind::link},           {"dangling.json", Kind::link}, {"zero.json", Kind::link},
        {"pipe.json", Kind::notPlainFile},   {"sub", Kind::notPlainFile},   {"large.bin", Kind::tooLarge},
        {"linked/inner.json", Kind::link},   {"missing.json", Kind::missing}, {"../outside.txt", Kind::missing},
        {"config.json/x", Kind::missing},
    };
    // A FIFO is refused at once: a blocking open would never return here.
    for (const auto &row : refused) {
        EXPECT_EQ(refusalOf([&] { folder.readFile(row.name, 4096); }), row.kind) << row.name;
    }
    EXPECT_FALSE(folder.openFileIfPresent("missing.json", 10));
    EXPECT_FALSE(folder.entry("missing/deeper"));
    EXPECT_EQ(folder.entry("link.json")->type, ConfinedEntry::Type::link);

    // The size is the descriptor's; a file that grows past the limit later is still refused.
    const ConfinedFile opened = folder.openFile("config.json", 8);
    writeText(m_folder / "config.json", std::string(64, ' '));
    EXPECT_EQ(refusalOf([&] { opened.readAll(8); }), Kind::tooLarge);
    // No limit at all reads the whole file.
    EXPECT_EQ(opened.readAll(std::numeric_limits<std::uint64_t>::max()), std::string(64, ' '));
}

TEST_F(ConfinedFolderTest, RefusesAFolderThatIsNoneOrALoop)
{
    fs::create_symlink(m_root.path() / "b", m_root.path() / "a");
    fs::create_symlink(m_root.path() / "a", m_root.path() / "b");
    EXPECT_EQ(refusalOf([&] { ConfinedFolder{m_root.path() / "a"}; }), Kind::loop);
    EXPECT_EQ(refusalOf([&] { ConfinedFolder{m_outside}; }), Kind::notFolder);
    EXPECT_EQ(refusalOf([&] { ConfinedFolder{m_root.path() / "gone"}; }), Kind::missing);
    EXPECT_FALSE(ConfinedFolder::openIfPresent(m_root.path() / "gone"));

    fs::create_symlink(m_folder, m_root.path() / "models-link");
    EXPECT_TRUE(ConfinedFolder::openIfPresent(m_root.path() / "models-link")) << "the caller's own path may be a link";
    fs::create_symlink(m_outside, m_folder / "sublink");
    EXPECT_EQ(refusalOf([&] { ConfinedFolder(m_folder).folder("sublink"); }), Kind::link);
}

TEST_F(ConfinedFolderTest, WritesNeverReachOutside)
{
    const ConfinedFolder folder(m_folder);
    fs::create_symlink(m_outside, m_folder / "x.partial");
    fs::create_symlink(m_root.path() / "made-outside", m_folder / "y.partial");

    EXPECT_EQ(refusalOf([&] { folder.createFile("x.partial"); }), Kind::exists);
    EXPECT_EQ(refusalOf([&] { folder.createFile("y.partial"); }), Kind::exists);
    EXPECT_EQ(refusalOf([&] { folder.openFileForWriting("x.partial"); }), Kind::link);
    EXPECT_EQ(refusalOf([&] { folder.openFileForWriting("y.partial"); }), Kind::link);
    ASSERT_EQ(::mkfifo((m_folder / "z.partial").c_str(), 0600), 0);
    EXPECT_EQ(refusalOf([&] { folder.openFileForWriting("z.partial"); }), Kind::notPlainFile);
    // A second name of the user's file is no file of the folder's own to write on.
    fs::create_hard_link(m_outside, m_folder / "w.partial");
    EXPECT_EQ(refusalOf([&] { folder.openFileForWriting("w.partial"); }), Kind::hardLinked);
    EXPECT_TRUE(folder.remove("w.partial"));
    EXPECT_EQ(fs::hard_link_count(m_outside), 1u);

    // Replacing takes the link away and writes a file of its own in its place.
    const FileDescriptor written = folder.replaceFile("x.partial");
    ASSERT_TRUE(FileDescriptor::writeAll(written.get(), bytesOf("hub bytes")));
    EXPECT_EQ(contentOf(m_outside), "the user's own file");
    EXPECT_EQ(fs::symlink_status(m_folder / "x.partial").type(), fs::file_type::regular);
    EXPECT_FALSE(fs::exists(m_root.path() / "made-outside"));

    folder.writeFileDurably("y.partial", bytesOf("etag"));
    EXPECT_EQ(contentOf(m_folder / "y.partial"), "etag");
    EXPECT_FALSE(fs::exists(m_root.path() / "made-outside"));

    folder.rename("x.partial", "x");
    EXPECT_EQ(folder.readFile("x", 64), "hub bytes");
    EXPECT_TRUE(folder.remove("x"));
    EXPECT_FALSE(folder.remove("x"));
    const FileDescriptor resumed = folder.openFileForWriting("y.partial");
    EXPECT_TRUE(resumed);

    // A write that must not replace leaves whatever is in its place, a link
    // included, and no temporary file beside it.
    fs::create_symlink(m_outside, m_folder / "taken");
    EXPECT_FALSE(folder.writeFileDurablyIfAbsent("taken", bytesOf("chunk")));
    EXPECT_FALSE(folder.writeFileDurablyIfAbsent("y.partial", bytesOf("chunk")));
    EXPECT_TRUE(folder.writeFileDurablyIfAbsent("free", bytesOf("chunk")));
    EXPECT_EQ(contentOf(m_outside), "the user's own file");
    EXPECT_EQ(contentOf(m_folder / "y.partial"), "etag");
    EXPECT_EQ(contentOf(m_folder / "free"), "chunk");
    EXPECT_EQ(folder.list(16).entries.size(), 4u); // y.partial, taken, free and the FIFO

    // Folders go only when empty, and a link in a folder's place is none: it stays, and so does where it leads.
    fs::create_directories(m_folder / "made" / "inner");
    fs::create_directories(m_root.path() / "elsewhere");
    fs::create_directory_symlink(m_root.path() / "elsewhere", m_folder / "linked");
    EXPECT_FALSE(folder.removeFolderIfEmpty("made"));
    EXPECT_TRUE(folder.removeFolderIfEmpty("made/inner"));
    EXPECT_TRUE(folder.removeFolderIfEmpty("made"));
    EXPECT_TRUE(folder.removeFolderIfEmpty("linked"));
    EXPECT_TRUE(fs::is_symlink(m_folder / "linked"));
    EXPECT_TRUE(fs::is_directory(m_root.path() / "elsewhere"));
    EXPECT_FALSE(folder.parentOf("linked/x"));
    EXPECT_EQ(folder.parentOf("x")->path(), m_folder);
}

TEST_F(ConfinedFolderTest, ListsAtMostWhatItIsAskedFor)
{
    for (int i = 0; i < 10; ++i)
        fs::create_directories(m_folder / ("model-" + std::to_string(i)));
    writeText(m_folder / "file", "abc");
    fs::create_symlink(m_outside, m_folder / "link");
    const ConfinedFolder folder(m_folder);

    const ConfinedFolder::Listing all = folder.list(100);
    EXPECT_EQ(all.entries.size(), 12u);
    EXPECT_FALSE(all.isCut);
    for (const ConfinedEntry &entry : all.entries) {
        if (entry.name == "file") {
            EXPECT_EQ(entry.type, ConfinedEntry::Type::file);
            EXPECT_EQ(entry.size, 3u);
        } else if (entry.name == "link") {
            EXPECT_EQ(entry.type, ConfinedEntry::Type::link);
        } else {
            EXPECT_EQ(entry.type, ConfinedEntry::Type::folder) << entry.name;
        }
    }
    const ConfinedFolder::Listing some = folder.list(5);
    EXPECT_EQ(some.entries.size(), 5u);
    EXPECT_TRUE(some.isCut);
}

// A look or a listing the system refuses says its error number and is never
// "nothing there": only a name that is missing is.
TEST_F(ConfinedFolderTest, ALookOrListingThatFailsSaysItsErrorNumber)
{
    fs::create_directories(m_folder / "day");
    writeText(m_folder / "day/10-00-00-000.jpg", "frame");
    const ConfinedFolder folder(m_folder);
    EXPECT_FALSE(folder.entry("day/missing.jpg"));
    EXPECT_FALSE(folder.entry("missing/10-00-00-000.jpg"));
    const struct
    {
        const char *name;
        mode_t mode;
    } cases[] = {{"a folder that cannot be opened", 0}, {"a folder that cannot be searched", 0400}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UnreadableFolder unreadable(m_folder / "day", c.mode);
        if (!unreadable.isHeld())
            GTEST_SKIP() << unreadable.why();
        const std::optional<ConfinedFolder> opened = c.mode == 0 ? std::nullopt : folder.folderIfPresent("day");
        const std::vector<std::pair<const char *, std::function<void()>>> calls = {
            {"entry", [&] { folder.entry("day/10-00-00-000.jpg"); }},
            {"list", [&] { (opened ? *opened : folder.folder("day")).list(10); }},
        };
        for (const auto &[call, run] : calls) {
            SCOPED_TRACE(call);
            try {
                run();
                ADD_FAILURE() << "answered as if it had looked";
            } catch (const ConfinedFileError &refusal) {
                EXPECT_EQ(refusal.errorNumber(), EACCES) << refusal.what();
                EXPECT_EQ(refusal.kind(), ConfinedFileError::Kind::unreadable);
                // Nothing was found to refuse: the look may succeed later.
                EXPECT_EQ(refusal.failureCause(), FailureCause::system);
            }
        }
    }
}

// A look has three answers: something is there, nothing is there (a name
// missing, or a file where a folder on the way should be), or the look failed
// (too many open files, a name too long), said with its error number and a
// cause of the moment, never as "nothing". What was found and is refused (a
// file asked for as a folder) stays a refusal of the content's.
TEST_F(ConfinedFolderTest, ALookIsThereNothingThereOrFailed)
{
    fs::create_directories(m_folder / "day");
    writeText(m_folder / "day/frame.jpg", "frame");
    writeText(m_folder / "file", "a file");
    enum Answer { there, nothing, failed, refused };
    const struct
    {
        const char *name;
        fs::path relative;
        bool descriptorsTaken;
        int errorNumber;
        // entry(), openFileIfPresent(), folderIfPresent() of its folder, parentOf().
        Answer answers[4];
    } cases[] = {
        {"there", "day/frame.jpg", false, 0, {there, there, there, there}},
        {"a name missing", "day/gone.jpg", false, 0, {nothing, nothing, there, there}},
        {"a folder on the way missing", "gone/frame.jpg", false, 0, {nothing, nothing, nothing, nothing}},
        {"a file on the way", "file/frame.jpg", false, 0, {nothing, nothing, refused, nothing}},
        {"too many open files", "day/frame.jpg", true, EMFILE, {failed, failed, failed, failed}},
        {"a name too long", "day/" + std::string(300, 'x'), false, ENAMETOOLONG, {failed, failed, there, there}},
    };
    const ConfinedFolder folder(m_folder);
    const std::function<bool(const fs::path &)> looks[4] = {
        [&](const fs::path &relative) { return folder.entry(relative).has_value(); },
        [&](const fs::path &relative) { return folder.openFileIfPresent(relative, 1024).has_value(); },
        [&](const fs::path &relative) { return folder.folderIfPresent(relative.parent_path()).has_value(); },
        [&](const fs::path &relative) { return folder.parentOf(relative).has_value(); },
    };
    for (const auto &c : cases) {
        for (int call = 0; call < 4; ++call) {
            SCOPED_TRACE(std::string(c.name) + ", look " + std::to_string(call));
            std::optional<DescriptorsTaken> taken;
            if (c.descriptorsTaken)
                taken.emplace();
            try {
                const bool found = looks[call](c.relative);
                taken.reset();
                EXPECT_EQ(found ? there : nothing, c.answers[call]);
            } catch (const ConfinedFileError &error) {
                taken.reset();
                const bool isFailedLook = isOfTheMoment(error.failureCause());
                EXPECT_EQ(isFailedLook ? failed : refused, c.answers[call]) << error.what();
                if (isFailedLook) {
                    EXPECT_EQ(error.errorNumber(), c.errorNumber) << error.what();
                    EXPECT_EQ(error.kind(), Kind::unreadable);
                }
            }
        }
    }
}

// A visit that returns false ends the listing there, and a folder that
// cannot be listed, or is left while it cannot be looked at, stays.
TEST_F(ConfinedFolderTest, AListingStopsWhereItsVisitSaysAndAFolderUnseenStays)
{
    for (const char *name : {"a", "b", "c", "d"})
        writeText(m_folder / name, name);
    int visits = 0;
    ConfinedFolder::readEntries(ConfinedFolder(m_folder).descriptor(), m_folder, [&](ConfinedEntry &&) {
        ++visits;
        return false;
    });
    EXPECT_EQ(visits, 1);

    fs::create_directories(m_folder / "empty");
    const ConfinedFolder folder(m_folder);
    {
        DescriptorsTaken taken;
        ASSERT_TRUE(taken.lowered());
        EXPECT_FALSE(folder.removeFolderIfEmpty("empty"));
    }
    EXPECT_TRUE(fs::is_directory(m_folder / "empty"));
    EXPECT_TRUE(folder.removeFolderIfEmpty("empty"));
    EXPECT_FALSE(fs::exists(m_folder / "empty"));
}

// A listing that ends with an error is said as failed, with the system's
// error number; one that ends without is whole.
TEST(FolderEntries, AListingThatFailsOnTheWaySaysItsErrorNumber)
{
    const struct
    {
        const char *name;
        int endError;
    } cases[] = {{"whole", 0}, {"failed part-way", EIO}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<dirent> items(3);
        const char *names[] = {"a", ".", "b"};
        for (std::size_t i = 0; i < items.size(); ++i)
            std::strcpy(items[i].d_name, names[i]);
        std::size_t next = 0;
        std::vector<std::string> visited;
        const int error = FolderEntries::readAll(
            [&]() -> const dirent * {
                if (next < items.size())
                    return &items[next++];
                errno = c.endError;
                return nullptr;
            },
            [&](const dirent &item) {
                visited.emplace_back(item.d_name);
                return true;
            });
        EXPECT_EQ(error, c.endError);
        EXPECT_EQ(visited, (std::vector<std::string>{"a", "b"}));
    }
}

} // namespace

static void PrintTo(ConfinedFolder::Listed listed, std::ostream *out)
{
    const char *names[] = {"removed", "missing", "replaced"};
    *out << names[int(listed)];
}

// A file listed earlier goes only while its name still leads to it: whatever
// has taken the name since stays as it is, at that name, and the folder holds
// no other name afterwards.
TEST_F(ConfinedFolderTest, RemovesAListedFileOnlyWhileItsNameLeadsToIt)
{
    using Listed = ConfinedFolder::Listed;
    const fs::path listed = m_folder / "10-00-00-000.jpg";
    const fs::path away = m_folder / "moved.jpg";
    const struct
    {
        const char *change;
        std::function<void()> swap;
        Listed removal;
        std::vector<std::string> names; // what the folder holds afterwards
        std::uintmax_t outsideNames = 1;
    } cases[] = {
        {"nothing", [] {}, Listed::removed, {}},
        {"removed", [&] { fs::remove(listed); }, Listed::missing, {}},
        {"another file",
         [&] {
             fs::rename(listed, away);
             writeText(listed, "another file");
         },
         Listed::replaced, {"10-00-00-000.jpg", "moved.jpg"}},
        {"a second name of a file outside",
         [&] {
             fs::rename(listed, away);
             fs::create_hard_link(m_outside, listed);
         },
         Listed::replaced, {"10-00-00-000.jpg", "moved.jpg"}, 2},
        {"a link", [&] {
             fs::remove(listed);
             fs::create_symlink(m_outside, listed);
         },
         Listed::replaced, {"10-00-00-000.jpg"}},
        {"a folder", [&] {
             fs::remove(listed);
             fs::create_directory(listed);
         },
         Listed::replaced, {"10-00-00-000.jpg"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.change);
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        writeText(listed, "listed");
        const ConfinedFolder folder(m_folder);
        const std::optional<ConfinedEntry> entry = folder.entry(listed.filename());
        ASSERT_TRUE(entry);
        c.swap();
        const fs::file_status what = fs::symlink_status(listed);

        EXPECT_EQ(folder.removeListed(*entry), c.removal);

        std::vector<std::string> names;
        for (const fs::directory_entry &left : fs::directory_iterator(m_folder))
            names.push_back(left.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
        if (c.removal == Listed::replaced) {
            EXPECT_EQ(fs::symlink_status(listed).type(), what.type());
        }
        if (fs::exists(away)) {
            EXPECT_EQ(contentOf(away), "listed");
        }
        EXPECT_EQ(contentOf(m_outside), "the user's own file");
        EXPECT_EQ(fs::hard_link_count(m_outside), c.outsideNames);
        fs::remove(listed);
    }
}

// A file found by a path with folders in it is removed where it was found,
// never a file of its last name elsewhere; a removal the system refuses says
// so with the system's error number: for a file that may not be removed, the
// content's failure, which only a change of the file mends.
TEST_F(ConfinedFolderTest, RemovesAListedFileWhereItWasFoundAndKeepsTheErrorNumberOfARefusal)
{
    const fs::path below = m_folder / "2026/12/16/10-00-00-000.jpg";
    const fs::path top = m_folder / "10-00-00-000.jpg";
    fs::create_directories(below.parent_path());
    writeText(below, "below");
    writeText(top, "top");
    const ConfinedFolder folder(m_folder);
    const std::optional<ConfinedEntry> entry = folder.entry("2026/12/16/10-00-00-000.jpg");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "2026/12/16/10-00-00-000.jpg");

    EXPECT_EQ(folder.removeListed(*entry), ConfinedFolder::Listed::removed);
    EXPECT_FALSE(fs::exists(below));
    EXPECT_EQ(contentOf(top), "top");
    EXPECT_EQ(folder.removeListed(*entry), ConfinedFolder::Listed::missing);

    const std::optional<ConfinedEntry> held = folder.entry(top.filename());
    ASSERT_TRUE(held);
    UnremovableFile unremovable(top);
    if (!unremovable.isHeld())
        GTEST_SKIP() << unremovable.why();
    try {
        folder.removeListed(*held);
        ADD_FAILURE() << "an immutable file was removed";
    } catch (const ConfinedFileError &refusal) {
        EXPECT_EQ(refusal.errorNumber(), EPERM) << refusal.what();
        EXPECT_EQ(refusal.failureCause(), FailureCause::content);
    }
    EXPECT_EQ(contentOf(top), "top");
}
