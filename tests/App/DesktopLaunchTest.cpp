#include "AppTestSupport.h"

#include "App/CommandLine.h"
#include "App/SingleInstance.h"
#include "Platform/Core/FileIO.h"
#include "Support/DescriptorsTaken.h"
#include "Support/FolderState.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The built program in an environment of its own: a data root that does not
// exist yet, settings that skip the first-run window and leave capture off.
struct Program
{
    TemporaryDirectory home;
    fs::path dataRoot = home.path() / "data";
    fs::path binary = lumoraBinary();

    Program()
    {
        const fs::path config = home.path() / "config";
        fs::create_directories(config / "com.lumora");
        FileIO::writeFile(config / "com.lumora" / "Lumora.conf",
                          bytesOf("[General]\nhasCompletedOnboarding=true\nscreenCaptureEnabled=false\n"));
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LUMORA_DATA_DIR", QString::fromStdString(dataRoot.string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home.path() / "config").string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((home.path() / "share").string()));
        environment.insert("OMP_THREAD_LIMIT", "1");
        // The launch's steps, which the tests follow.
        environment.insert("LUMORA_LAUNCH_STEPS", "1");
        environment.remove("QT_QPA_PLATFORM");
        return environment;
    }

    // How long the program may take to load and answer: a sanitizer build loads slower.
    static int answerLimit() { return int(timeForLiveProgram(std::chrono::seconds(10)).count()); }

    void start(QProcess &process, const QStringList &arguments, const QProcessEnvironment &environment) const
    {
        process.setProcessEnvironment(environment);
        process.start(QString::fromStdString(binary.string()), arguments);
        ASSERT_TRUE(process.waitForStarted());
    }
};

struct CommandCase
{
    QStringList arguments;
    int exitCode;
    const char *standardOutput; // a part of it
    const char *standardError;  // a part of it
};

TEST(CommandLine, HelpVersionAndMistakesAnswerWithoutTouchingTheDataRoot)
{
    auto application = makeApplication();
    const std::string version = CommandLine::versionText();
    const CommandCase cases[] = {
        {{"--help"}, 0, "Usage:", ""},
        // The folder the README's commands set.
        {{"--help"}, 0, "LUMORA_DATA_DIR", ""},
        {{"-h"}, 0, "--version", ""},
        {{"--version"}, 0, version.c_str(), ""},
        {{"-v"}, 0, version.c_str(), ""},
        {{"--no-such-option"}, CommandLine::usageError, "", "Unknown option 'no-such-option'"},
        {{"-x"}, CommandLine::usageError, "", "Usage:"},
        {{"stray"}, CommandLine::usageError, "", "Unexpected argument 'stray'"},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        // In process: what the program does before anything else.
        const CommandLine::Outcome outcome = CommandLine::parse(QStringList{"lumora"} + c.arguments);
        EXPECT_EQ(outcome.action, CommandLine::Outcome::Action::exit);
        EXPECT_EQ(outcome.exitCode, c.exitCode);

        // The program itself, without a display: nothing but the answer.
        Program program;
        QProcessEnvironment environment = program.environment();
        environment.remove("DISPLAY");
        QProcess lumora;
        program.start(lumora, c.arguments, environment);
        ASSERT_TRUE(lumora.waitForFinished(Program::answerLimit()));
        EXPECT_EQ(lumora.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(lumora.exitCode(), c.exitCode);
        const std::string out = lumora.readAllStandardOutput().toStdString();
        const std::string err = lumora.readAllStandardError().toStdString();
        EXPECT_NE(out.find(c.standardOutput), std::string::npos) << out;
        EXPECT_NE(err.find(c.standardError), std::string::npos) << err;
        if (c.exitCode == 0) {
            EXPECT_TRUE(err.empty()) << err;
        }
        EXPECT_FALSE(fs::exists(program.dataRoot));
        EXPECT_FALSE(fs::exists(program.home.path() / "share"));
    }
    // Qt's own options are no mistakes.
    EXPECT_EQ(CommandLine::parse({"lumora", "-platform", "xcb", "-style", "Fusion"}).action,
              CommandLine::Outcome::Action::runApplication);
    EXPECT_EQ(CommandLine::parse({"lumora"}).action, CommandLine::Outcome::Action::runApplication);
}

// The answers come from the program alone: the application module, and the
// libraries only it needs, are never mapped for them.
TEST(CommandLine, AnswersLoadNeitherTheApplicationNorItsLibraries)
{
    auto application = makeApplication();
    for (const char *argument : {"--version", "--no-such-option"}) {
        SCOPED_TRACE(argument);
        Program program;
        const fs::path trace = program.home.path() / "loader";
        QProcessEnvironment environment = program.environment();
        environment.insert("LD_DEBUG", "files");
        environment.insert("LD_DEBUG_OUTPUT", QString::fromStdString(trace.string()));
        QProcess lumora;
        program.start(lumora, {QString::fromLatin1(argument)}, environment);
        ASSERT_TRUE(lumora.waitForFinished(Program::answerLimit()));
        std::string loaded; // the loader writes its trace to "loader.PID"
        for (const auto &entry : fs::directory_iterator(program.home.path()))
            if (entry.path().filename().string().rfind("loader.", 0) == 0) {
                const Bytes bytes = FileIO::readFile(entry.path(), UINT64_MAX);
                loaded.append(bytes.begin(), bytes.end());
            }
        ASSERT_NE(loaded.find("libQt6Core"), std::string::npos) << loaded;
        for (const char *library : {"LumoraApplication", "libcurl", "libpulse", "libsecret", "libQt6Widgets"})
            EXPECT_EQ(loaded.find(library), std::string::npos) << library;
    }
}

TEST(CommandLine, TheWorkerSwitchStillMakesARecognitionWorker)
{
    auto application = makeApplication();
    Program program;
    QProcessEnvironment environment = program.environment();
    environment.remove("DISPLAY");
    environment.insert("LUMORA_OCR_HELPER_PARENT", QString::number(::getpid()));
    QProcess worker;
    program.start(worker, {"--ocr-helper"}, environment);
    // A worker waits for requests; it ends when its input does.
    EXPECT_FALSE(worker.waitForFinished(300));
    worker.closeWriteChannel();
    ASSERT_TRUE(worker.waitForFinished(Program::answerLimit()));
    EXPECT_EQ(worker.exitCode(), 0);
    EXPECT_TRUE(worker.readAllStandardOutput().isEmpty());
    EXPECT_FALSE(fs::exists(program.dataRoot));
}

TEST(CommandLine, WithoutAReachableDisplayTheProgramSaysItNeedsAnX11Session)
{
    auto application = makeApplication();
    for (const char *display : {"", ":97"}) {
        SCOPED_TRACE(display);
        Program program;
        QProcessEnvironment environment = program.environment();
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
        if (*display)
            environment.insert("DISPLAY", display);
        QProcess lumora;
        program.start(lumora, {}, environment);
        ASSERT_TRUE(lumora.waitForFinished(Program::answerLimit()));
        EXPECT_EQ(lumora.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(lumora.exitCode(), 1);
        const QString err = QString::fromUtf8(lumora.readAllStandardError());
        EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
        EXPECT_TRUE(err.contains("Lumora needs an X11 session")) << err.toStdString();
        if (*display) {
            EXPECT_TRUE(err.contains("DISPLAY=:97")) << err.toStdString();
        }
        EXPECT_FALSE(fs::exists(program.dataRoot));
    }
}

// Reads a process's standard error as it comes.
struct ErrorLog
{
    QProcess &process;
    QString text;
    bool contains(const QString &part)
    {
        text += QString::fromUtf8(process.readAllStandardError());
        return text.contains(part);
    }
};

// Asks as a later start does, from a thread of its own, while this thread's
// event loop lets a running copy in this process answer.
bool askWhileAnswering(const SingleInstance &later)
{
    auto asked = std::async(std::launch::async, [&later] { return later.askRunningCopyToShowPopover(); });
    while (asked.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        processEventsFor(10);
    return asked.get();
}

// Every data root that can hold the data is used and every other refused. A
// refused one stops the start at once with one line that names it and says
// why, and a failure status; nothing says that a step succeeded, and the check
// needs no display. A relative root is taken from the folder Lumora starts in
// and named by its absolute path from then on: in the log, and in what a later
// start on it says. A root reached through a link is one data root with the
// folder the link leads to: a later start through either path finds the copy
// that runs on it.
TEST(CommandLine, EveryUsableDataRootIsUsedAndEveryOtherRefusedWithItsPathAndWhy)
{
    auto application = makeApplication();
    const bool root = ::geteuid() == 0;
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    std::optional<DisplayLock> display;
    if (std::getenv("DISPLAY"))
        display.emplace();
    struct Case
    {
        const char *name;
        // The data root as Lumora is given it, made below `home`, where Lumora starts.
        std::function<fs::path(const fs::path &home)> make;
        // A part of the line that refuses it; none for a root that is used.
        std::function<std::string(const fs::path &home)> why;
        // A used root: the folder below `home` that holds the store, and the
        // root that a later start is given (the same when empty).
        const char *storeIn = "";
        const char *laterRoot = "";
        bool asAnotherUser = false; // the owner of the files, as root, writes through the mode bits
        const char *absent = ""; // a folder below `home` that a used root never makes
    };
    const auto says = [](const std::string &why) { return [why](const fs::path &) { return why; }; };
    const Case cases[] = {
        {"virtual file system", [](const fs::path &) { return fs::path("/proc/x"); }, says("no folder can be made in /proc")},
        {"a file as its parent",
         [](const fs::path &home) {
             FileIO::writeFile(home / "file", bytesOf("not a folder"));
             return home / "file" / "data";
         },
         says("is a file, not a folder")},
        {"a folder without write permission",
         [](const fs::path &home) {
             fs::create_directory(home / "readonly");
             fs::permissions(home / "readonly", fs::perms(0555));
             return home / "readonly";
         },
         says("it cannot be written to (Permission denied)"), "", "", root},
        {"a link to nowhere",
         [](const fs::path &home) {
             fs::create_symlink(home / "nowhere" / "data", home / "link");
             return home / "link";
         },
         [](const fs::path &home) { return "it is a link to " + (home / "nowhere" / "data").string() + ", which does not exist"; }},
        {"a link to nowhere on the way",
         [](const fs::path &home) {
             fs::create_symlink(home / "gone", home / "link");
             return home / "link" / "data";
         },
         [](const fs::path &home) { return (home / "link").string() + " is a link to " + (home / "gone").string() + ", which does not exist"; }},
        {"a relative link to nowhere",
         [](const fs::path &home) {
             fs::create_symlink("elsewhere", home / "dangling");
             return fs::path("dangling");
         },
         says("it is a link to elsewhere, which does not exist")},
        {"a loop of links",
         [](const fs::path &home) {
             fs::create_symlink(home / "loop-b", home / "loop-a");
             fs::create_symlink(home / "loop-a", home / "loop-b");
             return home / "loop-a";
         },
         says("Too many levels of symbolic links")},
        {"a store that is a link to nowhere",
         [](const fs::path &home) {
             fs::create_directories(home / "data");
             fs::create_symlink(home / "elsewhere" / "db.sqlite", home / "data" / "db.sqlite");
             return home / "data";
         },
         [](const fs::path &home) {
             return "db.sqlite is a link to " + (home / "elsewhere" / "db.sqlite").string() +
                    ", not a plain file in the data root";
         }},
        {"a relative folder that does not exist yet", [](const fs::path &) { return fs::path("relative-dir"); }, nullptr,
         "relative-dir"},
        {"a relative folder that exists",
         [](const fs::path &home) {
             fs::create_directories(home / "existing");
             return fs::path("existing");
         },
         nullptr, "existing"},
        {"a link to a folder",
         [](const fs::path &home) {
             fs::create_directories(home / "real");
             fs::create_symlink(home / "real", home / "linked");
             return home / "linked";
         },
         nullptr, "real", "real"},
        // Made whole before anything is made: "x" is never made, nor the
        // folder Lumora starts in taken for the root.
        {"a relative path back out of a folder that does not exist",
         [](const fs::path &) { return fs::path("x/../new2"); }, nullptr, "new2", "", false, "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asAnotherUser && setpriv.isEmpty()) {
            ADD_FAILURE() << "needs setpriv to try a read-only folder as another user than root";
            continue;
        }
        Program program;
        const fs::path home = fs::canonical(program.home.path());
        fs::permissions(home, fs::perms(0755));
        const fs::path given = c.make(home);
        const fs::path absolute = (given.is_absolute() ? given : home / given).lexically_normal();
        QProcessEnvironment environment = program.environment();
        environment.insert("LUMORA_DATA_DIR", QString::fromStdString(given.string()));
        const bool used = !c.why;
        const bool withDisplay = used && display;
        if (!withDisplay)
            environment.remove("DISPLAY");
        QProcess lumora;
        lumora.setProcessEnvironment(environment);
        lumora.setWorkingDirectory(QString::fromStdString(home.string()));
        if (c.asAnotherUser)
            lumora.start(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   QString::fromStdString(program.binary.string())});
        else
            lumora.start(QString::fromStdString(program.binary.string()), QStringList{});
        ASSERT_TRUE(lumora.waitForStarted());

        if (!withDisplay) {
            ASSERT_TRUE(lumora.waitForFinished(Program::answerLimit()));
            EXPECT_EQ(lumora.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(lumora.exitCode(), 1);
            const QString err = QString::fromUtf8(lumora.readAllStandardError());
            const QString out = QString::fromUtf8(lumora.readAllStandardOutput());
            EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
            EXPECT_TRUE(out.isEmpty()) << out.toStdString();
            std::error_code unreadable; // a loop of links cannot be looked into
            EXPECT_FALSE(fs::exists(absolute / "db.sqlite", unreadable));
            if (used) {
                // Without a display a usable root gets past its check to the next one.
                EXPECT_TRUE(err.contains("Lumora needs an X11 session")) << err.toStdString();
                continue;
            }
            EXPECT_TRUE(err.startsWith("lumora: Lumora cannot keep its data in " +
                                       QString::fromStdString(absolute.string()) + ": "))
                << err.toStdString();
            EXPECT_TRUE(err.contains(QString::fromStdString(c.why(home)))) << err.toStdString();
            continue;
        }

        ErrorLog log{lumora, {}};
        ASSERT_TRUE(waitUntil([&] { return log.contains("Launch: step 12"); },
                              timeForLiveProgram(std::chrono::seconds(30))))
            << log.text.toStdString();
        EXPECT_TRUE(fs::exists(home / c.storeIn / "db.sqlite"));
        // Only the root is made private: the folder it is made in keeps its mode.
        EXPECT_EQ(fs::status(home).permissions(), fs::perms(0755));
        if (*c.absent) {
            EXPECT_FALSE(fs::exists(home / c.absent));
        }
        // A later start from the same folder, on the same root or the one the link leads to.
        const fs::path laterGiven = *c.laterRoot ? home / c.laterRoot : given;
        const fs::path laterAbsolute = (laterGiven.is_absolute() ? laterGiven : home / laterGiven).lexically_normal();
        QProcessEnvironment laterEnvironment = environment;
        laterEnvironment.insert("LUMORA_DATA_DIR", QString::fromStdString(laterGiven.string()));
        QProcess later;
        later.setWorkingDirectory(QString::fromStdString(home.string()));
        program.start(later, {}, laterEnvironment);
        EXPECT_TRUE(later.waitForFinished(Program::answerLimit() + 5000));
        EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().toStdString();
        const QString said = QString::fromUtf8(later.readAllStandardOutput());
        EXPECT_TRUE(said.contains("Lumora is already running on the data root " +
                                  QString::fromStdString(laterAbsolute.string()) + "; opening its menu there.\n"))
            << said.toStdString();
        // Through the link: the line names the folder it leads to, where the data is.
        if (fs::is_symlink(absolute)) {
            QProcess throughLink;
            throughLink.setWorkingDirectory(QString::fromStdString(home.string()));
            program.start(throughLink, {}, environment);
            EXPECT_TRUE(throughLink.waitForFinished(Program::answerLimit() + 5000));
            const QString named = QString::fromUtf8(throughLink.readAllStandardOutput());
            EXPECT_TRUE(named.contains("Lumora is already running on the data root " +
                                       QString::fromStdString(fs::canonical(absolute).string()) + " (through the link " +
                                       QString::fromStdString(absolute.string()) + "); opening its menu there.\n"))
                << named.toStdString();
        }

        ::kill(pid_t(lumora.processId()), SIGTERM);
        EXPECT_TRUE(lumora.waitForFinished(int(timeForLiveProgram(std::chrono::seconds(10)).count())));
        const QString out = QString::fromUtf8(lumora.readAllStandardOutput());
        EXPECT_TRUE(out.contains("Database opened at: " + QString::fromStdString((absolute / "db.sqlite").string())))
            << out.toStdString();
    }
}

// A data root whose store or key file has a second name, or whose media
// folder is a link, would have the program write, seal, sweep or change the
// mode of a file outside it: the start refuses it with one line and a failure,
// and every file outside, and in the root, stays byte for byte and mode for
// mode. The one second name that is the root's own, the temporary name an
// interrupted key write left, passes the check.
TEST(CommandLine, ARootWhoseFilesHaveOtherNamesOrWhoseMediaIsALinkIsRefusedAndNothingOutsideChanges)
{
    auto application = makeApplication();
    struct Case
    {
        std::string name;
        std::function<void(const fs::path &root, const fs::path &outside)> make;
        std::string why; // the reason after the root's path; empty for a root that passes
    };
    std::vector<Case> cases;
    for (const char *file : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm", "db.sqlite-journal", ".encryption_key",
                             "db.sqlite.backup", "db_encrypted.sqlite"})
        cases.push_back({std::string(file) + " as a second name of the user's notes",
                         [file](const fs::path &root, const fs::path &outside) {
                             fs::create_hard_link(outside / "notes.txt", root / file);
                         },
                         std::string(file) + " has a second name (2 links), not a file of Lumora's own alone"});
    for (const char *folder : {"frames", "chunks", "audio"})
        cases.push_back({std::string(folder) + " as a link to another root's media",
                         [folder](const fs::path &root, const fs::path &outside) {
                             fs::create_symlink(outside / "media" / folder, root / folder);
                         },
                         std::string(folder) + " is a link to <outside>/media/" + folder + ", not a folder in the data root"});
    // No lock is taken through a link or another file's second name, and no
    // start runs unlocked beside it.
    const std::string lockAdvice = "; the lock is never taken through it, since it may lead to any of your files: "
                                   "remove it from the data root and start again";
    cases.push_back({"the lock file as a second name of the user's notes",
                     [](const fs::path &root, const fs::path &outside) {
                         fs::create_hard_link(outside / "notes.txt", root / SingleInstance::lockFileName);
                     },
                     std::string(SingleInstance::lockFileName) + " has 2 names, not one" + lockAdvice});
    cases.push_back({"the lock file as a link to the user's notes",
                     [](const fs::path &root, const fs::path &outside) {
                         fs::create_symlink(outside / "notes.txt", root / SingleInstance::lockFileName);
                     },
                     std::string(SingleInstance::lockFileName) + " is a link, not a plain file" + lockAdvice});
    cases.push_back({"the key with the name its interrupted write left",
                     [](const fs::path &root, const fs::path &) {
                         FileIO::writeFile(root / ".encryption_key.tmp-0123456789ab", Bytes(32, 7), 0600);
                         fs::create_hard_link(root / ".encryption_key.tmp-0123456789ab", root / ".encryption_key");
                     },
                     ""});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Program program;
        const fs::path home = fs::canonical(program.home.path());
        const fs::path root = home / "data";
        const fs::path outside = home / "outside";
        fs::create_directories(root);
        ::chmod(root.c_str(), 0755);
        fs::create_directories(outside);
        FileIO::writeFile(outside / "notes.txt", bytesOf("the user's notes, 41 bytes of plain text\n"), 0644);
        // Files of Lumora's names, two hours old, that no row of this root names.
        for (const char *file : {"frames/2026/12/16/10-00-00-000.jpg", "frames/2026/12/16/10-00-00-000.jpg.tmp-0123456789ab",
                                 "chunks/2026/12/16/10-00-00.mp4", "audio/2026/12/16/meeting-10-00-00-mic.m4a",
                                 "audio/2026/12/16/imported-10-00-00.m4a"}) {
            fs::create_directories((outside / "media" / file).parent_path());
            FileIO::writeFile(outside / "media" / file, bytesOf(file), 0644);
            const auto twoHoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
            fs::last_write_time(outside / "media" / file, twoHoursAgo);
        }
        for (const char *folder : {"frames", "chunks", "audio"})
            fs::permissions(outside / "media" / folder, fs::perms(0755));
        c.make(root, outside);
        const auto outsideBefore = folderState(outside);
        const auto rootBefore = folderState(root);
        QProcessEnvironment environment = program.environment();
        environment.insert("LUMORA_DATA_DIR", QString::fromStdString(root.string()));
        environment.remove("DISPLAY");
        QProcess lumora;
        program.start(lumora, {}, environment);
        ASSERT_TRUE(lumora.waitForFinished(Program::answerLimit()));

        EXPECT_EQ(lumora.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(lumora.exitCode(), 1);
        const QString err = QString::fromUtf8(lumora.readAllStandardError());
        if (c.why.empty()) {
            // Past the data root's check, to the display's.
            EXPECT_TRUE(err.contains("\nlumora: Lumora needs an X11 session") ||
                        err.startsWith("lumora: Lumora needs an X11 session"))
                << err.toStdString();
        } else {
            std::string why = c.why;
            if (const std::size_t at = why.find("<outside>"); at != std::string::npos)
                why.replace(at, 9, outside.string());
            EXPECT_EQ(err.toStdString(), "lumora: Lumora cannot keep its data in " + root.string() + ": " + why + ".\n");
        }
        EXPECT_EQ(folderState(outside), outsideBefore);
        // The copy's lock is taken before the check: the one file it may make.
        auto rootAfter = folderState(root);
        if (!rootBefore.count(SingleInstance::lockFileName))
            rootAfter.erase(SingleInstance::lockFileName);
        EXPECT_EQ(rootAfter, rootBefore);
    }
}

// A plain installation (a plain store, no key) beside a user's file whose name
// ends in ".enc" in a frame day folder: only Lumora's own names say that the
// data is sealed, so the start makes the key and converts the store, and the
// user's file stays as it was.
TEST(DataRootEndToEnd, APlainInstallationIsConvertedWhateverTheUsersFilesBesideItAreCalled)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    const DisplayLock display;
    auto application = makeApplication();
    Program program;
    const fs::path day = program.dataRoot / "frames" / "2026" / "12" / "16";
    fs::create_directories(day);
    {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open((program.dataRoot / "db.sqlite").c_str(), &raw), SQLITE_OK);
        const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> plain(raw, sqlite3_close);
        ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE note (text TEXT); INSERT INTO note VALUES ('kept');", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
    }
    FileIO::writeFile(day / "holiday-photos.enc", bytesOf("the user's own photos"), 0644);
    const auto before = folderState(day);

    QProcess lumora;
    program.start(lumora, {}, program.environment());
    ErrorLog log{lumora, {}};
    ASSERT_TRUE(waitUntil([&] { return log.contains("Launch: step 12"); }, timeForLiveProgram(std::chrono::seconds(30))))
        << log.text.toStdString();
    ::kill(pid_t(lumora.processId()), SIGTERM);
    EXPECT_TRUE(lumora.waitForFinished(int(timeForLiveProgram(std::chrono::seconds(10)).count())));

    const QString out = QString::fromUtf8(lumora.readAllStandardOutput());
    EXPECT_TRUE(out.contains("EncryptionKeyManager: Generated new encryption key")) << out.toStdString();
    EXPECT_TRUE(out.contains("DataMigration: Database migration completed")) << out.toStdString();
    EXPECT_FALSE(out.contains("Key file missing")) << out.toStdString();
    EXPECT_TRUE(fs::exists(program.dataRoot / ".encryption_key"));
    EXPECT_EQ(folderState(day), before);
}

TEST(SingleInstance, ALaterCopyOnTheSameDataRootAsksTheRunningOneForItsPopover)
{
    auto application = makeApplication();
    TemporaryDirectory root;
    TemporaryDirectory other;
    SingleInstance running(root.path());
    ASSERT_TRUE(running.isRunningCopy());
    int requests = 0;
    ASSERT_TRUE(running.listen([&] { ++requests; }));

    SingleInstance later(root.path());
    EXPECT_FALSE(later.isRunningCopy());
    EXPECT_FALSE(later.listen([] {}));
    // The lock file names the copy that holds it.
    EXPECT_EQ(later.runningCopyProcessId(), qint64(::getpid()));
    EXPECT_TRUE(askWhileAnswering(later));
    EXPECT_TRUE(waitUntil([&] { return requests == 1; }, timeForLiveProgram(std::chrono::milliseconds(2000))));
    // Another data root is another copy's business.
    SingleInstance elsewhere(other.path());
    EXPECT_TRUE(elsewhere.isRunningCopy());
    EXPECT_NE(SingleInstance::socketPath(root.path()), SingleInstance::socketPath(other.path()));
    EXPECT_FALSE(elsewhere.askRunningCopyToShowPopover(200));
    processEventsFor(100);
    EXPECT_EQ(requests, 1);
}

// A later start that gave up while the running copy could not answer (its
// event loop did not run, as a stopped process's does not) has gone when the
// running copy reads its request: the request is dropped, and only a start
// that still waits gets the popover.
TEST(SingleInstance, ARequestWhoseAskerHasGoneIsDropped)
{
    auto application = makeApplication();
    TemporaryDirectory root;
    SingleInstance running(root.path());
    int requests = 0;
    ASSERT_TRUE(running.listen([&] { ++requests; }));

    SingleInstance later(root.path());
    EXPECT_FALSE(later.askRunningCopyToShowPopover(300));
    processEventsFor(300);
    EXPECT_EQ(requests, 0);

    EXPECT_TRUE(askWhileAnswering(later));
    EXPECT_EQ(requests, 1);
}

// A later start from a shell with another runtime folder (a normal shell beside
// a private desktop) finds the running copy through the data root it locks.
TEST(SingleInstance, ALaterCopyWithAnotherRuntimeFolderFindsTheRunningOneThroughTheDataRoot)
{
    auto application = makeApplication();
    TemporaryDirectory root;
    TemporaryDirectory runningRuntime;
    TemporaryDirectory laterRuntime;
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", runningRuntime.path().string());
    SingleInstance running(root.path());
    int requests = 0;
    ASSERT_TRUE(running.listen([&] { ++requests; }));
    const QString runningSocket = SingleInstance::socketPath(root.path());

    runtime.set("XDG_RUNTIME_DIR", laterRuntime.path().string());
    SingleInstance later(root.path());
    ASSERT_FALSE(later.isRunningCopy());
    ASSERT_NE(SingleInstance::socketPath(root.path()), runningSocket);
    EXPECT_TRUE(askWhileAnswering(later));
    EXPECT_TRUE(waitUntil([&] { return requests == 1; }, timeForLiveProgram(std::chrono::milliseconds(2000))));

    // A running copy that does not answer: the later start gives up in its time.
    fs::remove(runningSocket.toStdString());
    QElapsedTimer asking;
    asking.start();
    EXPECT_FALSE(later.askRunningCopyToShowPopover(500));
    EXPECT_LT(asking.elapsed(), timeForLiveProgram(std::chrono::milliseconds(3000)).count());
}

// What the running copy wrote into the data root (where it listens, its
// process id) is read by a later start only from plain files of the root's
// own: a link or a second name in their place, which may be any of the
// user's files, is never opened, even when it holds what such a file would.
TEST(SingleInstance, ALaterCopyNeverReadsTheRunningCopysFilesThroughALinkOrASecondName)
{
    auto application = makeApplication();
    TemporaryDirectory root;
    TemporaryDirectory outside;
    TemporaryDirectory runningRuntime;
    TemporaryDirectory laterRuntime;
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", runningRuntime.path().string());
    SingleInstance running(root.path());
    ASSERT_TRUE(running.listen([] {}));
    const fs::path notes = outside.path() / "notes.txt";
    const fs::path number = outside.path() / "number.txt";
    const Bytes notesBytes = bytesOf(SingleInstance::socketPath(root.path()).toStdString());
    FileIO::writeFile(notes, notesBytes, 0644);
    FileIO::writeFile(number, bytesOf("4242\n"), 0644);
    runtime.set("XDG_RUNTIME_DIR", laterRuntime.path().string());
    SingleInstance later(root.path());
    ASSERT_FALSE(later.isRunningCopy());

    using Plant = void (*)(const fs::path &, const fs::path &);
    const std::pair<const char *, Plant> cases[] = {
        {"links", [](const fs::path &to, const fs::path &at) { fs::create_symlink(to, at); }},
        {"second names", [](const fs::path &to, const fs::path &at) { fs::create_hard_link(to, at); }},
    };
    for (const auto &[what, plant] : cases) {
        SCOPED_TRACE(what);
        for (const auto &[name, file] : {std::pair{SingleInstance::socketFileName, notes},
                                         std::pair{SingleInstance::lockFileName, number}}) {
            fs::remove(root.path() / name);
            plant(file, root.path() / name);
        }
        ReadWatch notesWatch(notes);
        ReadWatch numberWatch(number);
        EXPECT_EQ(later.runningCopyProcessId(), std::nullopt);
        EXPECT_FALSE(later.askRunningCopyToShowPopover(300));
        EXPECT_EQ(notesWatch.reads(), std::vector<std::string>{});
        EXPECT_EQ(numberWatch.reads(), std::vector<std::string>{});
    }
    EXPECT_EQ(FileIO::readFile(notes, 4096), notesBytes);
    EXPECT_EQ(FileIO::readFile(number, 4096), bytesOf("4242\n"));
}

// A link or another file's second name at the lock file's name (either may
// lead to any of the user's files) is refused by its name: no lock is taken
// through it, no start counts as the running copy, the file it leads to is
// never opened and the name stays as it was.
TEST(SingleInstance, ALinkOrASecondNameAtTheLockFileIsRefusedAndNeverOpened)
{
    auto application = makeApplication();
    TemporaryDirectory outside;
    const fs::path notes = outside.path() / "notes.txt";
    const Bytes notesBytes = bytesOf("the user's notes\n");
    FileIO::writeFile(notes, notesBytes, 0644);
    using Plant = void (*)(const fs::path &, const fs::path &);
    const struct
    {
        const char *what;
        Plant plant;
        std::string refusal;
    } cases[] = {
        {"link", [](const fs::path &to, const fs::path &at) { fs::create_symlink(to, at); },
         "lumora.lock is a link, not a plain file"},
        {"second name", [](const fs::path &to, const fs::path &at) { fs::create_hard_link(to, at); },
         "lumora.lock has 2 names, not one"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryDirectory root;
        const fs::path lockFile = root.path() / SingleInstance::lockFileName;
        c.plant(notes, lockFile);
        ReadWatch watch(notes);
        SingleInstance start(root.path());
        ASSERT_TRUE(start.whyRefused());
        EXPECT_TRUE(start.whyRefused()->starts_with(c.refusal + "; ")) << *start.whyRefused();
        EXPECT_FALSE(start.isRunningCopy());
        EXPECT_FALSE(start.listen([] {}));
        EXPECT_EQ(watch.reads(), std::vector<std::string>{});
        EXPECT_EQ(FileIO::readFile(notes, 4096), notesBytes);
        EXPECT_TRUE(fs::equivalent(lockFile, notes));
    }
}

// A lock file removed, or renamed over, while a copy runs leaves that copy
// holding a file without the name: a later start takes a lock on the new
// file, finds the running copy answering on its socket all the same, and
// asks it for its popover rather than running beside it. It writes nothing
// into the new file.
TEST(SingleInstance, ALockFileReplacedWhileACopyRunsStillKeepsALaterStartOut)
{
    auto application = makeApplication();
    for (const bool renamedOver : {false, true}) {
        SCOPED_TRACE(renamedOver ? "renamed over" : "removed");
        TemporaryDirectory root;
        const fs::path lockFile = root.path() / SingleInstance::lockFileName;
        auto running = std::make_unique<SingleInstance>(root.path());
        ASSERT_TRUE(running->isRunningCopy());
        int requests = 0;
        ASSERT_TRUE(running->listen([&] { ++requests; }));
        if (renamedOver) {
            FileIO::writeFile(root.path() / "other", bytesOf("another file\n"), 0600);
            fs::rename(root.path() / "other", lockFile);
        } else {
            fs::remove(lockFile);
        }

        SingleInstance later(root.path());
        EXPECT_FALSE(later.isRunningCopy());
        EXPECT_FALSE(later.whyRefused());
        EXPECT_TRUE(askWhileAnswering(later));
        EXPECT_TRUE(waitUntil([&] { return requests == 1; }, timeForLiveProgram(std::chrono::milliseconds(2000))));
        EXPECT_EQ(FileIO::readFile(lockFile, 4096), renamedOver ? bytesOf("another file\n") : Bytes());
        // Once the running copy has gone, a start runs again: the later one
        // kept no lock.
        running.reset();
        EXPECT_TRUE(SingleInstance(root.path()).isRunningCopy());
    }
}

// Two copies started at the same instant: the later one may ask while the
// running one holds the lock but does not listen yet. It waits for the listener.
TEST(SingleInstance, ALaterCopyWaitsForARunningCopyThatListensAMomentAfterTakingTheLock)
{
    auto application = makeApplication();
    TemporaryDirectory root;
    SingleInstance running(root.path());
    ASSERT_TRUE(running.isRunningCopy());
    SingleInstance later(root.path());
    ASSERT_FALSE(later.isRunningCopy());

    std::atomic<bool> asked{false};
    std::atomic<bool> answered{false};
    std::thread asking([&] {
        asked = true;
        answered = later.askRunningCopyToShowPopover(5000);
    });
    while (!asked)
        std::this_thread::yield();
    processEventsFor(300);
    int requests = 0;
    ASSERT_TRUE(running.listen([&] { ++requests; }));
    EXPECT_TRUE(waitUntil([&] { return requests == 1; }, 5000));
    asking.join();
    EXPECT_TRUE(answered);
}

// A start that cannot take the lock at all (no descriptor left, here) cannot
// tell whether a copy runs: it never runs itself. It asks the running copy for
// its popover as a later start does; when none answers, it says why, naming
// the lock file and the system's reason, and leaves the data root as it was.
TEST(SingleInstance, AStartThatCannotTakeTheLockNeverRunsAndHandsOverOrSaysWhy)
{
    auto application = makeApplication();
    for (const bool firstAnswers : {true, false}) {
        SCOPED_TRACE(firstAnswers ? "a first copy answers" : "no copy answers");
        TemporaryDirectory root;
        const fs::path lockFile = root.path() / SingleInstance::lockFileName;
        std::unique_ptr<SingleInstance> first;
        int requests = 0;
        if (firstAnswers) {
            first = std::make_unique<SingleInstance>(root.path());
            ASSERT_TRUE(first->listen([&] { ++requests; }));
        }
        const auto before = folderState(root.path());
        std::unique_ptr<SingleInstance> start;
        {
            const DescriptorsTaken taken;
            ASSERT_TRUE(taken.lowered());
            start = std::make_unique<SingleInstance>(root.path());
        }
        EXPECT_FALSE(start->isRunningCopy());
        EXPECT_FALSE(start->whyRefused());
        ASSERT_TRUE(start->whyLockUnavailable());
        EXPECT_EQ(*start->whyLockUnavailable(), lockFile.string() + " cannot be opened: Too many open files");
        EXPECT_FALSE(start->listen([] {}));

        auto asked = std::async(std::launch::async, [&start] { return start->handOver(500); });
        while (asked.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            processEventsFor(10);
        const SingleInstance::HandOver handOver = asked.get();
        EXPECT_EQ(handOver.answered, firstAnswers) << handOver.line;
        if (firstAnswers) {
            EXPECT_TRUE(handOver.line.starts_with("Lumora is already running on the data root ")) << handOver.line;
            EXPECT_TRUE(waitUntil([&] { return requests == 1; }, timeForLiveProgram(std::chrono::milliseconds(2000))));
        } else {
            EXPECT_EQ(handOver.line, "lumora: Lumora could not take the lock of its data root (" + lockFile.string() +
                                         " cannot be opened: Too many open files) and no running copy answered, so "
                                         "it does not start: it could run beside one. Start it again in a moment.");
        }
        // Nothing of the start is left in the data root: no lock file, no socket.
        EXPECT_EQ(folderState(root.path()), before);
    }
}

// A running copy that stops listening at its quit takes out of the data root
// what it wrote there (where it listens, its process id), so that nothing
// names a process that has ended; what another copy wrote there stays. It
// holds the data root until its process ends all the same.
TEST(SingleInstance, ARunningCopyThatStopsLeavesNothingNamingItInTheDataRoot)
{
    auto application = makeApplication();
    for (const bool socketRecordReplaced : {false, true}) {
        SCOPED_TRACE(socketRecordReplaced ? "its socket's record replaced" : "as it wrote them");
        TemporaryDirectory root;
        const fs::path socketRecord = root.path() / SingleInstance::socketFileName;
        SingleInstance running(root.path());
        ASSERT_TRUE(running.listen([] {}));
        ASSERT_TRUE(fs::exists(socketRecord));
        if (socketRecordReplaced)
            FileIO::writeFile(socketRecord, bytesOf("/run/another/instance.socket"));

        running.stopListening();
        EXPECT_EQ(fs::exists(socketRecord), socketRecordReplaced);
        EXPECT_EQ(FileIO::readFile(root.path() / SingleInstance::lockFileName, 4096), Bytes());
        SingleInstance later(root.path());
        EXPECT_FALSE(later.isRunningCopy());
        EXPECT_FALSE(later.whyLockUnavailable());
        EXPECT_EQ(later.runningCopyProcessId(), std::nullopt);
    }
}

TEST(SingleInstance, ALockLeftByAKilledCopyBlocksNothing)
{
    if (QStandardPaths::findExecutable("python3").isEmpty())
        GTEST_SKIP() << "needs python3 for a process that holds the lock";
    auto application = makeApplication();
    TemporaryDirectory root;
    const fs::path lockFile = root.path() / SingleInstance::lockFileName;
    // One process that takes the lock as a running copy does, and is then killed.
    QProcess holder;
    holder.start("python3", {"-c",
                             "import fcntl, sys, time\n"
                             "f = open(sys.argv[1], 'w')\n"
                             "fcntl.flock(f, fcntl.LOCK_EX)\n"
                             "print('locked', flush=True)\n"
                             "time.sleep(60)\n",
                             QString::fromStdString(lockFile.string())});
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    ASSERT_TRUE(holder.readAllStandardOutput().contains("locked"));
    EXPECT_FALSE(SingleInstance(root.path()).isRunningCopy());
    ::kill(pid_t(holder.processId()), SIGKILL);
    holder.waitForFinished();
    // The file and a socket file of the dead copy are still there.
    FileIO::writeFile(SingleInstance::socketPath(root.path()).toStdString(), bytesOf("stale"));
    ASSERT_TRUE(fs::exists(lockFile));
    SingleInstance next(root.path());
    EXPECT_TRUE(next.isRunningCopy());
    int requests = 0;
    EXPECT_TRUE(next.listen([&] { ++requests; }));
    EXPECT_TRUE(askWhileAnswering(SingleInstance(root.path())));
    EXPECT_TRUE(waitUntil([&] { return requests == 1; }, timeForLiveProgram(std::chrono::milliseconds(2000))));
}


// Whether the process `pid` shows its popover: a visible window about 280
// wide (xdotool finds it).
bool showsPopover(qint64 pid)
{
    QProcess search;
    search.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)});
    search.waitForFinished(5000);
    for (const QString &id : QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        QProcess geometry;
        geometry.start("xdotool", {"getwindowgeometry", "--shell", id});
        geometry.waitForFinished(5000);
        const QString shape = QString::fromUtf8(geometry.readAllStandardOutput());
        const int width = shape.section("WIDTH=", 1).section('\n', 0, 0).toInt();
        if (width >= 260 && width <= 400)
            return true;
    }
    return false;
}

TEST(SingleInstanceEndToEnd, ASecondStartOpensTheFirstCopysPopoverAndAKilledCopyBlocksNothing)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    const DisplayLock display;
    auto application = makeApplication();
    Program program;

    QProcess first;
    program.start(first, {}, program.environment());
    ErrorLog firstLog{first, {}};
    ASSERT_TRUE(waitUntil([&] { return firstLog.contains("Launch: step 12"); }, 30000)) << firstLog.text.toStdString();

    // What merely loading the program costs on this machine now (a busy machine
    // takes its time over that); the second start may add at most a second.
    QProcess bare;
    QElapsedTimer elapsed;
    elapsed.start();
    program.start(bare, {"--version"}, program.environment());
    ASSERT_TRUE(bare.waitForFinished(10000));
    const qint64 loading = elapsed.elapsed();

    // The second start comes from a shell with a runtime folder of its own.
    QProcess second;
    TemporaryDirectory otherRuntime;
    QProcessEnvironment secondEnvironment = program.environment();
    secondEnvironment.insert("XDG_RUNTIME_DIR", QString::fromStdString(otherRuntime.path().string()));
    elapsed.restart();
    program.start(second, {}, secondEnvironment);
    ASSERT_TRUE(second.waitForFinished(10000));
    const qint64 took = elapsed.elapsed();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_LT(took, loading + 1000) << "loading alone took " << loading << " ms";
    const QString said = QString::fromUtf8(second.readAllStandardOutput());
    EXPECT_TRUE(said.contains("Lumora is already running on the data root " +
                              QString::fromStdString(program.dataRoot.string())))
        << said.toStdString();
    const QString secondLog = QString::fromUtf8(second.readAllStandardError());
    EXPECT_FALSE(secondLog.contains("Launch: step 2")) << secondLog.toStdString();
    EXPECT_TRUE(waitUntil([&] { return firstLog.contains("Instance: a later start asked for the popover"); }, 5000));
    // The first copy shows its popover.
    if (!QStandardPaths::findExecutable("xdotool").isEmpty()) {
        EXPECT_TRUE(waitUntil([&] { return showsPopover(first.processId()); }, 5000));
    }

    // A copy killed outright leaves its lock file; the next start runs all the same.
    ::kill(pid_t(first.processId()), SIGKILL);
    first.waitForFinished(10000);
    ASSERT_TRUE(fs::exists(program.dataRoot / SingleInstance::lockFileName));
    QProcess third;
    program.start(third, {}, program.environment());
    ErrorLog thirdLog{third, {}};
    EXPECT_TRUE(waitUntil([&] { return thirdLog.contains("Launch: step 12"); }, 30000)) << thirdLog.text.toStdString();
    ::kill(pid_t(third.processId()), SIGTERM);
    third.waitForFinished(10000);
}

// A second start beside a first copy that hangs (stopped with SIGSTOP): the
// request is taken but never answered, and the second start says so, naming
// the first copy's process, and exits with 1 in a few seconds. Once the first
// copy runs again it drops that request, whose asker has gone, and shows no
// popover for it; a start from a shell without a display then reaches it.
TEST(SingleInstanceEndToEnd, ASecondStartBesideAStoppedCopySaysItDidNotAnswerAndExitsWithOne)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    const DisplayLock display;
    auto application = makeApplication();
    Program program;

    QProcess first;
    program.start(first, {}, program.environment());
    ErrorLog firstLog{first, {}};
    ASSERT_TRUE(
        waitUntil([&] { return firstLog.contains("Launch: step 12"); }, timeForLiveProgram(std::chrono::seconds(30))))
        << firstLog.text.toStdString();
    // The first copy listens once it has recorded where.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(program.dataRoot / SingleInstance::socketFileName); },
                          timeForLiveProgram(std::chrono::seconds(10))));

    QProcessEnvironment withoutDisplay = program.environment();
    withoutDisplay.remove("DISPLAY");
    const auto secondStart = [&](int expectedCode) {
        QProcess later;
        program.start(later, {}, withoutDisplay);
        EXPECT_TRUE(later.waitForFinished(Program::answerLimit() + 5000));
        EXPECT_EQ(later.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(later.exitCode(), expectedCode);
        return std::pair(QString::fromUtf8(later.readAllStandardOutput()),
                         QString::fromUtf8(later.readAllStandardError()));
    };

    const QString asked = "Instance: a later start asked for the popover";
    ::kill(pid_t(first.processId()), SIGSTOP);
    const auto [stoppedOut, stoppedErr] = secondStart(1);
    ::kill(pid_t(first.processId()), SIGCONT);
    EXPECT_FALSE(stoppedOut.contains("already running")) << stoppedOut.toStdString();
    EXPECT_TRUE(stoppedErr.contains("lumora: the running copy did not answer. It is process " +
                                    QString::number(first.processId()) + ", which holds " +
                                    QString::fromStdString((program.dataRoot / SingleInstance::lockFileName).string())))
        << stoppedErr.toStdString();
    EXPECT_FALSE(stoppedErr.contains("X11")) << stoppedErr.toStdString();
    // The resumed copy reads the request of the start that gave up, and drops it.
    processEventsFor(int(timeForLiveProgram(std::chrono::seconds(1)).count()));
    EXPECT_FALSE(firstLog.contains(asked)) << firstLog.text.toStdString();
    if (!QStandardPaths::findExecutable("xdotool").isEmpty()) {
        EXPECT_FALSE(showsPopover(first.processId()));
    }

    const auto [runningOut, runningErr] = secondStart(0);
    EXPECT_TRUE(runningOut.contains("Lumora is already running on the data root " +
                                    QString::fromStdString(program.dataRoot.string()) + "; opening its menu there."))
        << runningOut.toStdString() << runningErr.toStdString();
    EXPECT_TRUE(waitUntil([&] { return firstLog.contains(asked); }, timeForLiveProgram(std::chrono::seconds(5))));
    EXPECT_EQ(firstLog.text.count(asked), 1) << firstLog.text.toStdString();

    ::kill(pid_t(first.processId()), SIGTERM);
    EXPECT_TRUE(first.waitForFinished(int(timeForLiveProgram(std::chrono::seconds(10)).count())));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    // A copy that quit names no process and no socket in the data root.
    EXPECT_EQ(FileIO::readFile(program.dataRoot / SingleInstance::lockFileName, 4096), Bytes());
    EXPECT_FALSE(fs::exists(program.dataRoot / SingleInstance::socketFileName));
}

// Started with standard input, output and error closed, the program holds
// them on the null device: the display connection and the files it opens take
// other numbers, its log lines go nowhere, and SIGTERM still ends it.
TEST(DesktopLaunchEndToEnd, StartedWithItsStandardDescriptorsClosedItHoldsThemAndEndsOnSIGTERM)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    const DisplayLock display;
    auto application = makeApplication();
    Program program;

    std::vector<std::string> variables;
    for (const QString &variable : program.environment().toStringList())
        variables.push_back(variable.toStdString());
    std::vector<char *> environment;
    for (std::string &variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::string binary = program.binary.string();
    char *arguments[] = {binary.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int descriptor = 0; descriptor <= 2; ++descriptor)
        posix_spawn_file_actions_addclose(&actions, descriptor);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, arguments, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    const auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };

    // It listens for later starts once its launch is through.
    const bool listening = waitUntil([&] { return fs::exists(program.dataRoot / SingleInstance::socketFileName); },
                                     timeForLiveProgram(std::chrono::seconds(30)));
    for (int descriptor = 0; descriptor <= 2 && listening; ++descriptor) {
        std::error_code error;
        const fs::path held = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(descriptor), error);
        EXPECT_EQ(held, "/dev/null") << "descriptor " << descriptor << ": " << error.message();
    }
    ::kill(pid, SIGTERM);
    const bool endedOnTime = waitUntil(ended, timeForLiveProgram(std::chrono::seconds(10)));
    if (!endedOnTime) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(listening) << "the program never finished its launch";
    ASSERT_TRUE(endedOnTime) << "SIGTERM did not end the program";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The modules of ours that the process `pid` has mapped.
std::set<fs::path> mappedModules(qint64 pid)
{
    std::set<fs::path> modules;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string address, permissions, offset, device, inode, file;
        fields >> address >> permissions >> offset >> device >> inode >> file;
        if (fs::path(file).filename().string().rfind("libLumora", 0) == 0)
            modules.insert(file);
    }
    return modules;
}

// The program with its modules copied to another folder and started from
// there: it answers, and starts to its tray icon, with the copy's files alone.
TEST(MovedProgram, ACopyWithItsModulesStartsFromWhereItIs)
{
    auto application = makeApplication();
    TemporaryDirectory elsewhere;
    const fs::path folder = fs::canonical(elsewhere.path());
    const fs::path built = lumoraBinary();
    fs::copy_file(built, folder / "lumora");
    fs::copy(built.parent_path() / "modules", folder / "modules", fs::copy_options::recursive);
    Program program;
    program.binary = folder / "lumora";

    QProcessEnvironment bare = program.environment();
    bare.remove("DISPLAY");
    QProcess version;
    program.start(version, {"--version"}, bare);
    ASSERT_TRUE(version.waitForFinished(Program::answerLimit()));
    EXPECT_EQ(version.exitCode(), 0) << version.readAllStandardError().toStdString();
    EXPECT_NE(version.readAllStandardOutput().toStdString().find(CommandLine::versionText()), std::string::npos);

    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display with a tray (run under scripts/with-desktop)";
    const DisplayLock display;
    QProcess lumora;
    program.start(lumora, {}, program.environment());
    ErrorLog log{lumora, {}};
    EXPECT_TRUE(waitUntil([&] { return log.contains("Launch: step 12"); }, timeForLiveProgram(std::chrono::seconds(30))))
        << log.text.toStdString();
    EXPECT_FALSE(log.contains("cannot load")) << log.text.toStdString();
    if (!QStandardPaths::findExecutable("xdotool").isEmpty()) {
        // The tray icon's own window is called "lumora".
        const auto trayIcon = [&] {
            QProcess search;
            search.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(lumora.processId())});
            search.waitForFinished(5000);
            for (const QString &id : QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
                QProcess name;
                name.start("xdotool", {"getwindowname", id});
                name.waitForFinished(5000);
                if (QString::fromUtf8(name.readAllStandardOutput()).trimmed() == "lumora")
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(waitUntil(trayIcon, timeForLiveProgram(std::chrono::seconds(10)))) << "no tray icon";
    }
    const std::set<fs::path> modules = mappedModules(lumora.processId());
    EXPECT_EQ(modules.count(folder / "modules" / "libLumoraApplication.so"), 1u);
    for (const fs::path &module : modules)
        EXPECT_EQ(module.parent_path(), folder / "modules") << module;

    ::kill(pid_t(lumora.processId()), SIGTERM);
    EXPECT_TRUE(lumora.waitForFinished(10000));
}

} // namespace
