#include "Platform/Core/FileIO.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/DataMigration.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Security/MediaFileNames.h"
#include "Support/PlantedTree.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"
#include "Support/UnremovableFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using MediaFileNames::Folder;

struct NameCase
{
    Folder folder;
    const char *relative; // from the media folder
    bool isLumoras;
};

// The names the writers give, plain, sealed and as an interrupted write's
// temporary file, and names of the user's that look like them.
const NameCase nameCases[] = {
    {Folder::frames, "2026/12/16/10-00-00-000.jpg", true},
    {Folder::frames, "2026/12/16/23-59-59-999.jpg.enc", true},
    {Folder::frames, "2026/12/16/10-00-00-000.jpg.enc.tmp-0123456789ab", true},
    {Folder::frames, "2026/12/16/10-00-00-000.JPG", false},
    {Folder::frames, "2026/12/16/photo.jpg", false},
    {Folder::frames, "2026/12/16/24-00-00-000.jpg", false},
    {Folder::frames, "2026/12/16/10-00-00-000.jpg.enc.tmp-0123456789AB", false},
    {Folder::frames, "2026/12/16/notes.txt.tmp-0123456789ab", false},
    {Folder::frames, "2026/12/16/10-00-00-000.jpg.enc.enc", false},
    {Folder::frames, "2026/13/16/10-00-00-000.jpg", false},
    {Folder::frames, "2026-12-16/10-00-00-000.jpg", false},
    {Folder::frames, "10-00-00-000.jpg", false},
    {Folder::frames, "2026/12/16/x/10-00-00-000.jpg", false},
    {Folder::chunks, "2026/12/16/10-00-00.mp4", true},
    {Folder::chunks, "2026/12/16/10-00-00_1.mp4.enc", true},
    {Folder::chunks, "2026/12/16/10-00-00_12.mp4.enc.tmp-abcdefabcdef", true},
    {Folder::chunks, "2026/12/16/10-00-00_0.mp4", false},
    {Folder::chunks, "2026/12/16/10-00-00_x.mp4.enc", false},
    {Folder::chunks, "2026/12/16/holiday.mp4", false},
    {Folder::chunks, "2026/12/16/10-00-00-000.jpg", false},
    {Folder::audio, "2026/12/16/meeting-10-00-00-mic.m4a", true},
    {Folder::audio, "2026/12/16/meeting-10-00-00-system.m4a.enc", true},
    {Folder::audio, "2026/12/16/meeting-10-00-00-2-mic.m4a.enc", true},
    {Folder::audio, "2026/12/16/meeting-10-00-00-13-system.m4a.enc.tmp-00ff00ff00ff", true},
    {Folder::audio, "2026/12/16/imported-10-00-00.mp3", true},
    {Folder::audio, "2026/12/16/imported-10-00-00.MP3.enc", true},
    {Folder::audio, "2026/12/16/imported-10-00-00.enc.enc", true},
    {Folder::audio, "2026/12/16/meeting-notes.txt", false},
    {Folder::audio, "2026/12/16/meeting-agenda.m4a.enc", false},
    {Folder::audio, "2026/12/16/imported-photos.zip", false},
    {Folder::audio, "2026/12/16/meeting-10-00-00-1-mic.m4a", false},
    {Folder::audio, "2026/12/16/meeting-10-00-00-mic.wav", false},
    {Folder::audio, "2026/12/16/meeting-10-00-00.m4a", false},
    {Folder::audio, "2026/12/16/imported-10-00-00", false},
    {Folder::audio, "2026/12/16/imported-10-00-00.tar.gz", false},
    {Folder::audio, "2026/12/16/holiday.m4a", false},
    {Folder::audio, "2026/12/16/10-00-00-000.jpg", false},
};

void plant(const fs::path &file)
{
    fs::create_directories(file.parent_path());
    FileIO::writeFile(file, bytesOf("x"));
}

} // namespace

TEST(MediaFileNames, OnlyTheWritersNamesInDayFoldersAreLumoras)
{
    for (const NameCase &c : nameCases)
        EXPECT_EQ(MediaFileNames::isOwnFile(c.folder, c.relative), c.isLumoras)
            << MediaFileNames::folderName(c.folder) << "/" << c.relative;
}

// Everything of Lumora's names goes, at any date; the user's files, links
// (and what they lead to) and a media folder that is a link stay, and are counted.
TEST(MediaFileNames, RemovingOwnFilesLeavesAndCountsEverythingElse)
{
    TemporaryDirectory home;
    const fs::path root = home.path() / "root";
    const fs::path outside = home.path() / "outside";
    int lumoras = 0;
    int others = 0;
    for (const NameCase &c : nameCases) {
        if (c.folder == Folder::chunks)
            continue; // the chunks folder is a link below
        plant(root / MediaFileNames::folderName(c.folder) / c.relative);
        ++(c.isLumoras ? lumoras : others);
    }
    plant(outside / "10-00-00-000.jpg");
    plant(outside / "2026/12/16/10-00-00.mp4");
    fs::create_symlink(outside / "10-00-00-000.jpg", root / "frames/2026/12/16/10-00-01-000.jpg");
    fs::create_symlink(outside, root / "frames/2026/12/17");
    ASSERT_EQ(::mkfifo((root / "frames/2026/12/16/10-00-02-000.jpg").c_str(), 0600), 0);
    fs::create_symlink(outside, root / "chunks");
    // A day that held only Lumora's files goes with them.
    plant(root / "audio/2027/01/02/meeting-09-00-00-mic.m4a.enc");

    const MediaFileNames::Tally removal = MediaFileNames::removeOwnFiles(root);

    for (const NameCase &c : nameCases) {
        const fs::path file = root / MediaFileNames::folderName(c.folder) / c.relative;
        if (c.folder != Folder::chunks) {
            EXPECT_EQ(FileIO::exists(file), !c.isLumoras) << file;
        }
    }
    EXPECT_EQ(removal.removed, lumoras + 1);
    // Besides the user's files: two links, the FIFO and the linked chunks folder.
    EXPECT_EQ(removal.othersLeft, others + 4);
    EXPECT_EQ(removal.ownLeft, 0);
    EXPECT_TRUE(removal.unreadFolders.empty());
    EXPECT_TRUE(FileIO::exists(outside / "10-00-00-000.jpg"));
    EXPECT_TRUE(FileIO::exists(outside / "2026/12/16/10-00-00.mp4"));
    EXPECT_TRUE(fs::is_symlink(root / "chunks"));
    EXPECT_TRUE(fs::is_symlink(root / "frames/2026/12/16/10-00-01-000.jpg"));
    EXPECT_FALSE(FileIO::exists(root / "audio/2027"));
    EXPECT_TRUE(fs::is_directory(root / "audio/2026/12/16"));
}

// A row owns its recording's files by their day folder and name, wherever the
// root was when it was written; a path of another shape owns none.
TEST(MediaFileNames, ARecordingsFilesAreFoundByTheirDayFolderAndName)
{
    const struct
    {
        const char *audioPath;
        std::vector<std::string> files;
    } cases[] = {
        {"/old/root/audio/2025/03/07/meeting-10-00-00-mic.m4a",
         {"2025/03/07/meeting-10-00-00-mic.m4a", "2025/03/07/meeting-10-00-00-mic.m4a.enc",
          "2025/03/07/meeting-10-00-00-system.m4a", "2025/03/07/meeting-10-00-00-system.m4a.enc"}},
        {"audio/2025/03/07/imported-10-00-00.mp3",
         {"2025/03/07/imported-10-00-00.mp3", "2025/03/07/imported-10-00-00.mp3.enc"}},
        {"/r/audio/2025/03/07/x/../meeting-10-00-00-system.m4a",
         {"2025/03/07/meeting-10-00-00-system.m4a", "2025/03/07/meeting-10-00-00-system.m4a.enc"}},
        {"/r/audio/2025/13/07/meeting-10-00-00-mic.m4a", {}}, // no month 13
        {"/r/audio/2025/03/7/meeting-10-00-00-mic.m4a", {}},
        {"/r/audio/03/07/meeting-10-00-00-mic.m4a", {}},
        {"/r/audio/2025/03/07/..", {}},
        {"talk-mic.m4a", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.audioPath);
        EXPECT_EQ(MediaFileNames::recordingFiles(c.audioPath), c.files);
    }
}

// Trees planted in the media folders, hundreds of folders deep and holding
// files of Lumora's names at every level, are never entered: in a process
// that may hold few descriptors, every walk ends, finds, seals and removes
// Lumora's own files as it does without them, counts each tree once among what
// is left, and leaves the trees whole.
TEST(MediaFileNames, TreesPlantedDeepInTheMediaFoldersAreLeftWhole)
{
    TemporaryDirectory home;
    const fs::path root = home.path() / "root";
    const std::vector<std::string> own = {"frames/2026/12/16/10-00-00-000.jpg", "chunks/2026/12/16/10-00-00.mp4",
                                          "audio/2026/12/16/meeting-10-00-00-mic.m4a"};
    for (const std::string &file : own)
        plant(root / file);
    fs::create_directories(root / "audio/notes");
    const std::vector<std::string> lookalikes = {"10-00-00-000.jpg", "10-00-00.mp4", "meeting-10-00-00-mic.m4a",
                                                 "10-00-01-000.jpg.enc"};
    // Far deeper than the descriptors the walks may hold.
    constexpr int depth = 300;
    // In a day folder, one named as a date folder below a day folder, and one in no date folder.
    const PlantedTree inDay(root / "frames/2026/12/16", "deep", depth, lookalikes);
    const PlantedTree dated(root / "chunks/2026/12/16", "12", depth, lookalikes);
    const PlantedTree undated(root / "audio/notes", "deep", depth, lookalikes);
    const auto whole = [&] { return inDay.isWhole() && dated.isWhole() && undated.isWhole(); };
    ASSERT_TRUE(whole());
    constexpr int fewDescriptors = 64;
    const auto ended = [](int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status); };

    // Each walk meets Lumora's one file of each media folder and nothing else of its names.
    const int found = PlantedTree::runInChild(
        [&] {
            const ConfinedFolder folder(root);
            int files = 0;
            for (const Folder media : MediaFileNames::folders)
                MediaFileNames::forEachOwnFile(folder, media, [&](const MediaFileNames::FoundFile &) { ++files; });
            return files;
        },
        fewDescriptors);
    EXPECT_EQ(ended(found), 3);
    // The lookalike sealed names in the trees tell nothing.
    EXPECT_EQ(ended(PlantedTree::runInChild([&] { return MediaFileNames::holdsSealedFile(root).isFound ? 1 : 0; },
                                            fewDescriptors)),
              0);

    UserDefaults defaults((home.path() / "settings.ini").string());
    EncryptionKeyManager keys(root);
    ASSERT_TRUE(keys.getKey());
    FileEncryptor encryptor(keys);
    const int migrated = PlantedTree::runInChild(
        [&] {
            DataMigration(root, defaults, keys, encryptor).migrateIfNeeded();
            return 0;
        },
        fewDescriptors);
    EXPECT_EQ(ended(migrated), 0);
    for (const std::string &file : own) {
        EXPECT_FALSE(FileIO::exists(root / file)) << file;
        EXPECT_EQ(encryptor.decrypt(FileIO::readFile(root / (file + ".enc"), UINT64_MAX)), bytesOf("x")) << file;
    }
    EXPECT_TRUE(MediaFileNames::holdsSealedFile(root).isFound);
    EXPECT_TRUE(whole());

    // What Delete All removes: the sealed files go, each tree is one item left.
    const int removed = PlantedTree::runInChild(
        [&] {
            const MediaFileNames::Tally removal = MediaFileNames::removeOwnFiles(root);
            return removal.removed * 10 + removal.othersLeft + removal.ownLeft;
        },
        fewDescriptors);
    EXPECT_EQ(ended(removed), 3 * 10 + 3);
    for (const std::string &file : own)
        EXPECT_FALSE(FileIO::exists(root / (file + ".enc"))) << file;
    EXPECT_TRUE(whole());
}

// Every remover answers in full: removed, gone, replaced (what is not Lumora's
// stays) or failed with the system's error number; the one count takes each
// answer where it belongs.
TEST(MediaFileNames, EveryRemovalAnswersInFullAndTheCountTakesIt)
{
    using Outcome = MediaFileNames::Removal::Outcome;
    TemporaryDirectory place;
    const fs::path day = place.path() / "frames/2026/12/16";
    const std::string relative = "2026/12/16/10-00-00-000.jpg.enc";
    const fs::path file = day / "10-00-00-000.jpg.enc";
    const fs::path outside = place.path() / "outside.jpg";
    // Holds whatever keeps the fault in place for as long as the removal runs.
    using Fault = std::shared_ptr<void>;
    const struct
    {
        const char *name;
        std::function<Fault()> arrange;
        Outcome outcome;
        int errorNumber;
        // The count after the answer: removed, Lumora's left, others left.
        int removed, ownLeft, othersLeft;
    } cases[] = {
        {"a plain file", [] { return Fault(); }, Outcome::removed, 0, 1, 0, 0},
        {"nothing there",
         [&] {
             fs::remove(file);
             return Fault();
         },
         Outcome::gone, 0, 0, 0, 0},
        {"a link in its place",
         [&] {
             fs::remove(file);
             fs::create_symlink(outside, file);
             return Fault();
         },
         Outcome::replaced, 0, 0, 0, 1},
        {"a folder in its place",
         [&] {
             fs::remove(file);
             fs::create_directory(file);
             return Fault();
         },
         Outcome::replaced, 0, 0, 0, 1},
        {"a link in the day folder's place",
         [&] {
             fs::remove_all(day);
             fs::create_directory_symlink(place.path(), day);
             return Fault();
         },
         Outcome::replaced, 0, 0, 0, 1},
        {"an immutable file",
         [&] {
             auto held = std::make_shared<UnremovableFile>(file);
             return held->isHeld() ? Fault(held) : Fault();
         },
         Outcome::failed, EPERM, 0, 1, 0},
        {"a day folder that cannot be opened",
         [&] {
             auto held = std::make_shared<UnreadableFolder>(day);
             return held->isHeld() ? Fault(held) : Fault();
         },
         Outcome::failed, EACCES, 0, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(day);
        FileIO::writeFile(file, bytesOf("sealed"));
        FileIO::writeFile(outside, bytesOf("the user's"));
        const ConfinedFolder root(place.path());
        MediaFileNames::Removal removal;
        {
            const Fault fault = c.arrange();
            if (c.outcome == Outcome::failed && !fault)
                GTEST_SKIP() << "the fault cannot be put in place here (it needs root)";
            removal = MediaFileNames::removeOwnFile(root, Folder::frames, relative);
        }
        MediaFileNames::Tally tally;
        tally.add(removal);

        EXPECT_EQ(removal.outcome, c.outcome) << removal.reason;
        EXPECT_EQ(removal.errorNumber, c.errorNumber) << removal.reason;
        EXPECT_EQ(removal.reason.empty(), c.outcome == Outcome::removed || c.outcome == Outcome::gone);
        EXPECT_EQ(tally.removed, c.removed);
        EXPECT_EQ(tally.ownLeft, c.ownLeft);
        EXPECT_EQ(tally.othersLeft, c.othersLeft);
        EXPECT_EQ(tally.isFinished(), c.ownLeft == 0);
        EXPECT_EQ(FileIO::readFile(outside, 100), bytesOf("the user's"));
        fs::remove_all(place.path() / "frames");
    }
}

// A walk says which folders it could not look into, with the system's error
// number: Delete All counts them apart from the user's files, so that its
// note stays for them.
TEST(MediaFileNames, AWalkSaysWhichFoldersItCouldNotLookInto)
{
    TemporaryDirectory place;
    const fs::path unread = place.path() / "audio/2026/12/16";
    fs::create_directories(unread);
    FileIO::writeFile(unread / "meeting-10-00-00-mic.m4a.enc", bytesOf("sealed"));
    FileIO::writeFile(place.path() / "audio/2026/12/notes.txt", bytesOf("the user's"));
    std::vector<std::string> walkedUnread;
    MediaFileNames::Tally tally;
    {
        UnreadableFolder fault(unread);
        if (!fault.isHeld())
            GTEST_SKIP() << fault.why();
        MediaFileNames::walkMediaFolder(ConfinedFolder(place.path()), Folder::audio,
                                        [&](const MediaFileNames::WalkedEntry &walked) {
                                            if (walked.kind == MediaFileNames::WalkedEntry::Kind::unreadFolder) {
                                                EXPECT_EQ(walked.errorNumber, EACCES);
                                                walkedUnread.push_back(walked.relative);
                                            }
                                            return MediaFileNames::Walk::on;
                                        });
        tally = MediaFileNames::removeOwnFiles(place.path());
    }
    EXPECT_EQ(walkedUnread, std::vector<std::string>{"2026/12/16"});
    EXPECT_EQ(tally.removed, 0);
    EXPECT_EQ(tally.othersLeft, 1);
    EXPECT_EQ(tally.unreadFolders,
              std::vector<std::string>{unread.string() + " cannot be opened: " + std::strerror(EACCES)});
    EXPECT_FALSE(tally.isFinished());
    EXPECT_TRUE(FileIO::exists(unread / "meeting-10-00-00-mic.m4a.enc"));
}

// A file of Lumora's counts once, whatever names it has and in whatever order
// they are met; a name the system kept makes it a file left, named with why,
// a failed look a file that may be there, a folder on the way that could not
// be opened is named instead of the files.
TEST(MediaFileNames, AFileIsCountedOncePerFileWhateverItsNamesAndTheirOrder)
{
    using Removal = MediaFileNames::Removal;
    using Outcome = Removal::Outcome;
    const std::string day = "2026/12/16/";
    const Removal removed{Outcome::removed};
    const Removal gone{Outcome::gone};
    const Removal kept{Outcome::failed, EPERM, "x cannot be removed"};
    const Removal unlooked{Outcome::unknown, EACCES, "x cannot be looked at"};
    Removal folderUnread{Outcome::failed, EACCES, "2026/12/16 cannot be opened"};
    folderUnread.unreadFolder = folderUnread.reason;
    const struct
    {
        const char *name;
        std::vector<std::pair<std::string, Removal>> names;
        int removed, ownLeft, unknown, unreadFolders;
    } cases[] = {
        {"plain first", {{"10-00-00-000.jpg", removed}, {"10-00-00-000.jpg.enc", removed}}, 1, 0, 0, 0},
        {"sealed first", {{"10-00-00-000.jpg.enc", removed}, {"10-00-00-000.jpg", removed}}, 1, 0, 0, 0},
        {"one name", {{"10-00-00-000.jpg.enc", removed}, {"10-00-00-000.jpg", gone}}, 1, 0, 0, 0},
        {"names of two files met apart",
         {{"10-00-00-000.jpg", removed}, {"10-00-01-000.jpg.enc", removed}, {"10-00-00-000.jpg.enc", removed}},
         2, 0, 0, 0},
        {"one name kept", {{"10-00-00-000.jpg.enc", kept}, {"10-00-00-000.jpg", removed}}, 0, 1, 0, 0},
        {"one name not looked at", {{"10-00-00-000.jpg", unlooked}, {"10-00-00-000.jpg.enc", removed}}, 0, 0, 1, 0},
        {"an interrupted write beside its file",
         {{"10-00-00-000.jpg.enc", removed}, {"10-00-00-000.jpg.enc.tmp-0123456789ab", removed}}, 2, 0, 0, 0},
        {"a folder that could not be opened",
         {{"10-00-00-000.jpg", folderUnread}, {"10-00-00-000.jpg.enc", folderUnread}}, 0, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MediaFileNames::Tally tally;
        {
            MediaFileNames::FileCount count(tally);
            for (const auto &[name, removal] : c.names)
                count.add(day + name, removal);
        }
        EXPECT_EQ(tally.removed, c.removed);
        EXPECT_EQ(tally.ownLeft, c.ownLeft);
        EXPECT_EQ(tally.leftFiles, std::vector<std::string>(c.ownLeft, kept.reason));
        EXPECT_EQ(tally.unknownFiles, std::vector<std::string>(c.unknown, unlooked.reason));
        EXPECT_EQ(int(tally.unreadFolders.size()), c.unreadFolders);
    }
}

// Delete All counts frames, not their names: five frames, two of them with
// both names, are five files removed.
TEST(MediaFileNames, RemovingOwnFilesCountsAFrameWithBothNamesOnce)
{
    TemporaryDirectory home;
    const fs::path day = home.path() / "frames/2026/12/16";
    for (const char *name : {"10-00-00-000.jpg", "10-00-00-000.jpg.enc", "10-00-01-000.jpg.enc", "10-00-01-000.jpg",
                             "10-00-02-000.jpg", "10-00-03-000.jpg.enc", "10-00-04-000.jpg.enc"})
        plant(day / name);

    const MediaFileNames::Tally removal = MediaFileNames::removeOwnFiles(home.path());

    EXPECT_EQ(removal.removed, 5);
    EXPECT_EQ(removal.othersLeft, 0);
    EXPECT_TRUE(removal.isFinished());
}
