#include "Platform/Core/FileIO.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A listening-less Unix socket bound at `path`, removed with its owner.
class BoundSocket
{
public:
    explicit BoundSocket(const fs::path &path) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0)
            << std::strerror(errno);
    }

private:
    FileDescriptor m_fd;
};

// Every way FileIO reads a file, each giving the bytes read or the one line it refused with.
struct Outcome
{
    std::optional<Bytes> bytes;
    std::string refusal;
};

Outcome readWhole(const fs::path &path)
{
    try {
        return {FileIO::readFile(path, UINT64_MAX), {}};
    } catch (const FileError &error) {
        return {std::nullopt, error.what()};
    }
}

Outcome readPieces(const fs::path &path)
{
    try {
        Bytes bytes;
        FileIO::readInPieces(path, 3, [&](const std::uint8_t *data, std::size_t size) {
            bytes.insert(bytes.end(), data, data + size);
        });
        return {bytes, {}};
    } catch (const FileError &error) {
        return {std::nullopt, error.what()};
    }
}

Outcome readOpened(const fs::path &path)
{
    try {
        const FileIO::ReadableFile file = FileIO::openForReading(path);
        Bytes bytes;
        FileIO::readInPieces(file, 1 << 16, [&](const std::uint8_t *data, std::size_t size) {
            bytes.insert(bytes.end(), data, data + size);
        });
        EXPECT_EQ(file.size, bytes.size());
        return {bytes, {}};
    } catch (const FileError &error) {
        return {std::nullopt, error.what()};
    }
}

} // namespace

// A whole read takes at most the cap its caller names: a file one byte over
// it is refused in one line before any of it is read.
TEST(FileIO, AWholeReadTakesAtMostTheCapItsCallerNames)
{
    TemporaryDirectory root;
    const fs::path plain = root.path() / "frame.jpg.enc";
    FileIO::writeFile(plain, bytesOf("sealed picture"));
    EXPECT_EQ(stringOf(FileIO::readFile(plain, 14)), "sealed picture");
    try {
        FileIO::readFile(plain, 13);
        ADD_FAILURE() << "read";
    } catch (const FileError &refused) {
        EXPECT_EQ(refused.errorNumber(), EFBIG);
        EXPECT_EQ(std::string(refused.what()), "Could not read " + plain.string() + ": it is larger than the 13 bytes it may hold");
    }
}

// Nothing but a plain file is read, wherever a link leads: a FIFO or a device
// in a file's place is refused at once (a FIFO without a writer would otherwise
// hold the reader forever, /dev/zero would never end), in one line that says
// what was found.
TEST(FileIO, ReadsPlainFilesAndRefusesEverythingElseAtOnce)
{
    TemporaryDirectory root;
    const fs::path plain = root.path() / "frame.jpg.enc";
    FileIO::writeFile(plain, bytesOf("sealed picture"));
    const fs::path empty = root.path() / "empty";
    FileIO::writeFile(empty, {});
    const fs::path fifo = root.path() / "chunk.mp4.enc";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = root.path() / "folder";
    fs::create_directory(folder);
    const fs::path socket = root.path() / "socket";
    BoundSocket bound(socket);
    const auto link = [&](const std::string &name, const fs::path &target) {
        fs::create_symlink(target, root.path() / name);
        return root.path() / name;
    };

    struct Case
    {
        std::string name;
        fs::path path;
        std::string expected; // the bytes read, or the refusal
        bool isRead;
    };
    const std::vector<Case> cases = {
        {"plain file", plain, "sealed picture", true},
        {"link to a plain file", link("toPlain", plain), "sealed picture", true},
        {"empty file", empty, "", true},
        {"FIFO", fifo, "Could not read " + fifo.string() + ": it is a FIFO, not a plain file", false},
        {"link to a FIFO", link("toFifo", fifo),
         "Could not read " + (root.path() / "toFifo").string() + ": it is a FIFO, not a plain file", false},
        {"folder", folder, "Could not read " + folder.string() + ": it is a folder, not a plain file", false},
        {"socket", socket, "Could not read " + socket.string() + ": it is a socket, not a plain file", false},
        {"link to /dev/null", link("toNull", "/dev/null"),
         "Could not read " + (root.path() / "toNull").string() + ": it is a device, not a plain file", false},
        {"link to /dev/zero", link("toZero", "/dev/zero"),
         "Could not read " + (root.path() / "toZero").string() + ": it is a device, not a plain file", false},
        {"missing file", root.path() / "gone",
         "Could not open " + (root.path() / "gone").string() + ": " + std::strerror(ENOENT), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto read : {readWhole, readPieces, readOpened}) {
            const Outcome outcome = read(c.path);
            if (c.isRead) {
                ASSERT_TRUE(outcome.bytes) << outcome.refusal;
                EXPECT_EQ(stringOf(*outcome.bytes), c.expected);
            } else {
                EXPECT_FALSE(outcome.bytes);
                EXPECT_EQ(outcome.refusal, c.expected);
            }
        }
    }
}

// A look has three answers: something, nothing (no such name, or a file where
// a folder should be on the way), or a failed look, which is never "nothing"
// and says a cause of the moment.
TEST(FileIO, ALookThatFailsIsNeverNothingThere)
{
    TemporaryDirectory dir;
    const fs::path file = dir.path() / "file";
    FileIO::writeFile(file, Bytes{1});
    fs::create_symlink("loop", dir.path() / "loop");

    EXPECT_TRUE(FileIO::exists(file));
    EXPECT_FALSE(FileIO::exists(dir.path() / "missing"));
    EXPECT_FALSE(FileIO::exists(file / "inside"));
    try {
        FileIO::exists(dir.path() / "loop" / "inside");
        ADD_FAILURE() << "a look through a loop of links was taken for an answer";
    } catch (const FileError &error) {
        EXPECT_EQ(error.errorNumber(), ELOOP);
        EXPECT_EQ(knownCauseOf(error), FailureCause::system);
    }
    EXPECT_TRUE(isNothingThere(std::make_error_code(std::errc::no_such_file_or_directory)));
    EXPECT_TRUE(isNothingThere(std::make_error_code(std::errc::not_a_directory)));
    EXPECT_FALSE(isNothingThere(std::make_error_code(std::errc::io_error)));
    EXPECT_FALSE(isNothingThere(std::make_error_code(std::errc::permission_denied)));
}

// Every look of the layer has the same three answers: a path through a loop of
// links cannot be looked at (ELOOP), and each function says so with a cause of
// the moment instead of "nothing there", removes nothing and makes nothing.
TEST(FileIO, EveryLookOfTheLayerTellsAFailedLookFromNothingThere)
{
    TemporaryDirectory dir;
    const fs::path file = dir.path() / "file";
    FileIO::writeFile(file, Bytes{1, 2, 3});
    fs::create_symlink("loop", dir.path() / "loop");
    const fs::path unlookable = dir.path() / "loop" / "inside";
    const fs::path missing = dir.path() / "missing" / "inside";

    ASSERT_TRUE(FileIO::statusAt(file));
    EXPECT_EQ(FileIO::statusAt(file)->type, FileIO::Status::Type::file);
    EXPECT_EQ(FileIO::statusAt(file)->size, 3u);
    EXPECT_EQ(FileIO::statusAt(dir.path() / "loop")->type, FileIO::Status::Type::link);
    EXPECT_FALSE(FileIO::statusAt(missing));
    EXPECT_FALSE(FileIO::statusAt(file / "inside"));
    EXPECT_FALSE(FileIO::removeTree(missing));

    const struct
    {
        const char *name;
        std::function<void()> call;
    } looks[] = {
        {"statusAt", [&] { FileIO::statusAt(unlookable); }},
        {"statusAt followed", [&] { FileIO::statusAt(unlookable, FileIO::Links::followed); }},
        {"canonical", [&] { FileIO::canonical(unlookable); }},
        {"availableBytes", [&] { FileIO::availableBytes(unlookable); }},
        {"removeTree", [&] { FileIO::removeTree(unlookable); }},
        {"createFolders", [&] { FileIO::createFolders(unlookable / "more"); }},
    };
    for (const auto &look : looks) {
        try {
            look.call();
            ADD_FAILURE() << look.name << " took a look that failed for an answer";
        } catch (const FileError &error) {
            EXPECT_EQ(error.errorNumber(), ELOOP) << look.name;
            EXPECT_EQ(knownCauseOf(error), FailureCause::system) << look.name;
        }
    }
    EXPECT_TRUE(fs::is_symlink(dir.path() / "loop"));

    // Nothing at a name on the way is the content's, and so is a file where a
    // folder is to be made.
    try {
        FileIO::canonical(missing);
        ADD_FAILURE() << "a canonical path of nothing";
    } catch (const FileError &error) {
        EXPECT_EQ(knownCauseOf(error), FailureCause::content);
    }
    try {
        FileIO::createFolders(file / "inside");
        ADD_FAILURE() << "a folder made below a file";
    } catch (const FileError &error) {
        EXPECT_EQ(knownCauseOf(error), FailureCause::content);
    }
}

// A tree is removed whole, links and all, without following them; a rename
// that must not replace leaves both names as they were when the target is taken.
TEST(FileIO, RemovesTreesWithoutFollowingLinksAndRenamesOnlyOntoNothing)
{
    TemporaryDirectory dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    FileIO::writeFile(outside / "kept", Bytes{1});
    FileIO::createFolders(dir.path() / "tree" / "a" / "b");
    FileIO::writeFile(dir.path() / "tree" / "a" / "b" / "file", Bytes{2});
    fs::create_directory_symlink(outside, dir.path() / "tree" / "a" / "link");

    EXPECT_TRUE(FileIO::removeTree(dir.path() / "tree"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "tree")));
    EXPECT_TRUE(fs::exists(outside / "kept"));

    FileIO::writeFile(dir.path() / "from", Bytes{3});
    EXPECT_FALSE(FileIO::renameIfAbsent(dir.path() / "from", outside / "kept"));
    EXPECT_EQ(FileIO::readFile(outside / "kept", 10), Bytes{1});
    EXPECT_TRUE(FileIO::renameIfAbsent(dir.path() / "from", dir.path() / "to"));
    EXPECT_EQ(FileIO::readFile(dir.path() / "to", 10), Bytes{3});
    EXPECT_GT(FileIO::availableBytes(dir.path()), 0u);
}
