#pragma once

#include "Platform/Core/Bytes.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/FileDescriptor.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

// A failed file operation, described like the system describes it. Its cause
// is its errno's (causeOfErrorNumber): the system's for a failure that may
// pass (too many open files, a read error), the content's for what lies where
// the file belongs or a refusal of what was read.
class FileError : public std::runtime_error, public CausedFailure
{
public:
    // Says "<what>: <the system's text for errorNumber>".
    FileError(const std::string &what, int errorNumber);
    // Says `message` as it is, for a failure the system has no text for.
    static FileError withMessage(const std::string &message, int errorNumber);
    // A look at a name that failed otherwise than with "nothing is there":
    // says "<what>: <the system's text>", its cause the failed look's
    // (causeOfFailedLook), never the content's.
    static FileError ofLook(const std::string &what, int errorNumber);
    int errorNumber() const { return m_errno; }
    FailureCause failureCause() const noexcept override { return m_cause; }

private:
    struct WholeMessage
    {
    };
    FileError(WholeMessage, const std::string &message, int errorNumber);

    int m_errno;
    FailureCause m_cause;
};

namespace FileIO {

// A plain file opened for reading, with the size its descriptor gave when it
// was opened.
struct ReadableFile
{
    FileDescriptor descriptor;
    std::uint64_t size = 0;
    std::filesystem::path path;
};

// Whether something is at `path`, never followed: false only when nothing
// is there (isNothingThere). A look that fails otherwise throws FileError
// (FileError::ofLook): what lies there is unknown, never "nothing".
bool exists(const std::filesystem::path &path);

// What lies at a name, as the system's look (lstat, or stat where links are
// followed) sees it.
struct Status
{
    enum class Type { file, folder, link, other };
    Type type = Type::other;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified;
};
enum class Links { notFollowed, followed };

// What lies at `path`; none only when nothing is there (isNothingThere).
// A look that fails otherwise throws FileError (FileError::ofLook): what lies
// there is unknown, never "nothing".
std::optional<Status> statusAt(const std::filesystem::path &path, Links links = Links::notFollowed);

// The path with every link, "." and ".." resolved, as the system finds it.
// Throws FileError: with the content's cause when nothing is at a name on the
// way, a failed look's (ofLook) when a name could not be looked at.
std::filesystem::path canonical(const std::filesystem::path &path);

// The folder the process runs in. Throws FileError.
std::filesystem::path currentFolder();
// `path` as it is when absolute, else below currentFolder(). Throws FileError.
std::filesystem::path absolute(const std::filesystem::path &path);

// Bytes an unprivileged writer may still put on the file system that holds
// `path`. Throws FileError (ofLook).
std::uint64_t availableBytes(const std::filesystem::path &path);

// Renames `from` to `to`, replacing a file at `to`; neither is followed if it
// is a link. Throws FileError.
void rename(const std::filesystem::path &from, const std::filesystem::path &to);
// The same, but only while nothing (not even a link) is at `to`: false, and
// `from` left as it is, when something is. Throws FileError.
bool renameIfAbsent(const std::filesystem::path &from, const std::filesystem::path &to);

// Makes `folder` and its missing parents (with `mode`, less the umask).
// Throws FileError: ENOTDIR/EEXIST (the content's) when something that is no
// folder stands on the way, the system's errno otherwise.
void createFolders(const std::filesystem::path &folder, unsigned mode = 0755);

// Removes `path` and, for a folder, everything below it; links are removed,
// never followed. False when nothing was there. Throws FileError, naming the
// first name that could not be looked at or removed: what stays is unknown
// to the caller, never taken for gone.
bool removeTree(const std::filesystem::path &path);

// Opens a file for reading without ever waiting: a FIFO, a device, a socket or
// a folder found at `path` (or where its links lead) is refused at once with
// one line that says what it is. Throws FileError.
ReadableFile openForReading(const std::filesystem::path &path);

// Reads a whole file of at most `limit` bytes, refused as openForReading()
// refuses it. A larger file (or one that grows past the limit while it is
// read) is refused in one line, FileError with EFBIG, before its bytes are
// taken into memory: every file is read with the cap its caller names.
// Throws FileError.
Bytes readFile(const std::filesystem::path &path, std::uint64_t limit);

// readFile() as text, none only when nothing is at `path` (a kernel or host
// file this machine does not have). Any other failure throws FileError: what
// the file says is unknown then, never absent.
std::optional<std::string> readTextIfPresent(const std::filesystem::path &path, std::uint64_t limit);

// Reads a file from start to end in pieces of at most `pieceSize` bytes, handing
// each to `consume`, so that memory stays bounded whatever the file's size.
// The path is refused as openForReading() refuses it. Throws FileError, and
// whatever `consume` throws.
void readInPieces(const std::filesystem::path &path, std::size_t pieceSize,
                  const std::function<void(const std::uint8_t *data, std::size_t size)> &consume);
// The same for a file already opened, from where its descriptor stands.
void readInPieces(const ReadableFile &file, std::size_t pieceSize,
                  const std::function<void(const std::uint8_t *data, std::size_t size)> &consume);

// A plain write: creates or truncates the file. Throws FileError.
void writeFile(const std::filesystem::path &path, const Bytes &bytes, unsigned mode = 0600);

// Writes under a fresh temporary name beside the target (created exclusively
// with `mode`), flushes it to disk and renames it over the target, so that the
// target holds either its old content or all of the new one. Throws FileError.
void writeFileDurably(const std::filesystem::path &path, const Bytes &bytes, unsigned mode = 0600);

// writeFileDurably() that never replaces anything: false, with nothing written,
// when something (a file, a link, a folder) is already at `path`. Looking and
// taking the name are one step of the file system, so of two writers to one
// name exactly one gets it. Throws FileError.
bool writeFileDurablyIfAbsent(const std::filesystem::path &path, const Bytes &bytes, unsigned mode = 0600);

// Creates `folder` and its missing parents with mode 0700, whatever the umask, and
// restricts `folder` itself to its owner when it already exists. False when it
// is not a folder afterwards.
bool createPrivateDirectories(const std::filesystem::path &folder);

// Removes a file; true when it was there and is gone.
bool removeFile(const std::filesystem::path &path, std::string *error = nullptr);

// A fresh random UUID in the usual upper-case 8-4-4-4-12 form.
std::string makeUuidString();

} // namespace FileIO

// A file that belongs to its holder and is removed when the holder goes.
class TemporaryFile
{
public:
    TemporaryFile() = default;
    explicit TemporaryFile(std::filesystem::path path) : m_path(std::move(path)) {}
    TemporaryFile(TemporaryFile &&other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    TemporaryFile &operator=(TemporaryFile &&other) noexcept;
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    ~TemporaryFile();

    const std::filesystem::path &path() const { return m_path; }
    // Hands the file to the caller, who then removes it.
    std::filesystem::path release() { return std::exchange(m_path, {}); }

private:
    std::filesystem::path m_path;
};

// A file written in pieces under a fresh temporary name beside its target
// (created exclusively with `mode`); commit() flushes it to disk and renames it
// over the target, so that the target holds either its old content or all of
// the new one. Dropped without a commit, the temporary file goes. Throws FileError.
class DurableFileWriter
{
public:
    explicit DurableFileWriter(std::filesystem::path target, unsigned mode = 0600);
    void write(const std::uint8_t *data, std::size_t size);
    void write(const Bytes &bytes) { write(bytes.data(), bytes.size()); }
    void commit();
    // commit() that never replaces anything: false when something is already at
    // the target, which stays as it was (the temporary file goes with the writer).
    bool commitIfAbsent();

private:
    void flushAndClose();

    std::filesystem::path m_target;
    TemporaryFile m_temporary;
    FileDescriptor m_fd;
};
