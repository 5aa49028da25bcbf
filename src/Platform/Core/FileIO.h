#pragma once

#include "Platform/Core/Bytes.h"
#include "Platform/Core/FileDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

// A failed file operation, described like the system describes it.
class FileError : public std::runtime_error
{
public:
    FileError(const std::string &what, int errorNumber);
    int errorNumber() const { return m_errno; }

private:
    int m_errno;
};

namespace FileIO {

bool exists(const std::filesystem::path &path);

// Reads a whole file. Throws FileError.
Bytes readFile(const std::filesystem::path &path);

// Reads a file from start to end in pieces of at most `pieceSize` bytes, handing
// each to `consume`, so that memory stays bounded whatever the file's size.
// Throws FileError, and whatever `consume` throws.
void readInPieces(const std::filesystem::path &path, std::size_t pieceSize,
                  const std::function<void(const std::uint8_t *data, std::size_t size)> &consume);

// A plain write: creates or truncates the file. Throws FileError.
void writeFile(const std::filesystem::path &path, const Bytes &bytes, unsigned mode = 0600);

// Writes under a fresh temporary name beside the target (created exclusively
// with `mode`), flushes it to disk and renames it over the target, so that the
// target holds either its old content or all of the new one. Throws FileError.
void writeFileDurably(const std::filesystem::path &path, const Bytes &bytes, unsigned mode = 0600);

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

private:
    std::filesystem::path m_target;
    TemporaryFile m_temporary;
    FileDescriptor m_fd;
};
