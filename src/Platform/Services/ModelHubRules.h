#pragma once

#include "Platform/Services/RemoteFile.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class ConfinedFile;

// The rules every model-hub client of the program follows: where the hub
// is, where its repositories lie on disk, which listed paths may be
// written, where an access token comes from and may go, and how much a hub
// may make a client read, store and wait for.
namespace ModelHubRules {

// A repository listing is given up past any of these: a page body, folders
// nested deeper below the listed folder, pages and entries of the whole
// listing. A hub's pages hold at most a thousand entries of a few hundred
// bytes; model repositories nest a few folders deep.
inline constexpr std::size_t listingPageByteLimit = 8 * 1024 * 1024;
inline constexpr int listingDepthLimit = 32;
inline constexpr int listingPageLimit = 1000;
inline constexpr std::size_t listingEntryLimit = 100000;
// The most the wanted entries of a listing may come to while the walk keeps
// them: their paths and checksums plus a fixed share per entry. Tens of
// thousands of entries of a usual length fit; a hostile hub cannot make a
// client hold more.
inline constexpr std::size_t listingKeptByteLimit = 16 * 1024 * 1024;
// The longest string a listing page may hold, as written (escapes
// included): far more than a path needs, little to read a page with.
inline constexpr std::size_t listingStringByteLimit = 64 * 1024;
// The longest repository path and path component a local folder can take.
inline constexpr std::size_t repositoryPathByteLimit = 4096;
inline constexpr std::size_t repositoryNameByteLimit = 255;
// The most a small file fetched whole into memory (a configuration) may hold.
inline constexpr std::size_t smallFileByteLimit = 16 * 1024 * 1024;
// The most model weights whose size the hub does not declare may hold, for a
// client that knows no smaller bound from its own catalogue.
inline constexpr std::int64_t undeclaredFileByteLimit = std::int64_t(16) * 1024 * 1024 * 1024;
// The most files, and folders, that one model download may create. The
// largest model of either catalogue is a few compiled model folders of a
// handful of files each, plus its configuration and tokenizer files: a
// listing that would create more is refused before anything is written.
inline constexpr int downloadFileLimit = 64;
inline constexpr int downloadFolderLimit = 32;
// The least progress a download must make: a hub that sends less than this
// many bytes a second, averaged over the window, fails the download as too
// slow rather than holding up what waits for it.
struct ProgressFloor
{
    std::int64_t bytesPerSecond = 16 * 1024;
    std::chrono::milliseconds window{30'000};
};
// The longest one listing page may take, and the time after which no further
// page of a listing is asked for.
inline constexpr std::chrono::minutes listingPageTimeLimit{2};
inline constexpr std::chrono::minutes listingTimeLimit{10};

// Whether a listed file is a small one by its name: a configuration or a
// tokenizer's file (".json", ".txt"). Everything else counts as model weights.
bool isSmallFile(std::string_view path);

// The most a file the listing gives no size for may hold: smallFileByteLimit
// for a small file, `weightsByteLimit` for anything else.
std::int64_t undeclaredSizeLimit(std::string_view path, std::int64_t weightsByteLimit = undeclaredFileByteLimit);

// A listed file that no client fetches: one listed at more bytes than the
// limit of its kind (undeclaredSizeLimit), which is refused from the listing
// before any of its bytes is asked for. Says "<shown name> at <size> bytes,
// more than the <limit> bytes allowed for it"; none for a file within its
// limit or listed without a size.
std::optional<std::string> oversized(std::string_view path, std::int64_t listedSize,
                                     std::int64_t weightsByteLimit = undeclaredFileByteLimit);

// The longest the transfer of a file of `expectedBytes` (-1 when unknown)
// may take: ten minutes plus the time at 32 KiB/s, so that a hub that
// trickles keeps no download alive for ever.
std::chrono::milliseconds transferTimeLimit(std::int64_t expectedBytes);

// Whether the file's content, read through its own descriptor, has the
// SHA-256 (lower-case hex) the listing gives; true when it gives none.
// Throws FileError when the file cannot be read.
bool hasListedContent(const ConfinedFile &file, const std::string &sha256);

// Whether the file, read through its own descriptor, has the content the
// listing names for it: the SHA-256 when the listing gives one, else its
// content id (the version-control id of its bytes: SHA-1, or SHA-256 for an
// id of 64 digits, of "blob <size>", a NUL and the bytes); true when it
// gives neither. Throws FileError when the file cannot be read and
// Crypto::CryptoError when no digest can be made.
bool hasListedIdentity(const ConfinedFile &file, const RemoteFile &listed);

// Whether a request to `url` may carry the access token: only when it goes
// to the hub's own origin (scheme, host and port of `hubEndpoint`).
bool mayCarryToken(const std::string &url, const std::string &hubEndpoint);

// The hub's base address: REGISTRY_URL, else MODEL_REGISTRY_URL (a variable
// that is set counts even when empty; values are used as they are), else
// `builtIn`. The environment is read on every call.
std::string endpoint(const std::string &builtIn);

// $HF_HOME when set and not empty, else "huggingface" in the user's
// application data folder.
std::filesystem::path defaultDownloadBase();

// Where a repository's files lie below a download base: base + "/models/" + repository id.
std::filesystem::path repositoryFolder(const std::filesystem::path &downloadBase, const std::string &repoId);

// A name from the hub as a message shows it: control characters, backslashes
// and bytes that are not UTF-8 escaped ("\\x00"), and a long one cut at a
// character boundary after about 200 bytes, with an ellipsis.
std::string shownName(std::string_view name);

// Whether a path listed by the hub may be joined to a local folder: not
// empty, not absolute, no empty, "." or ".." component, no backslash, no NUL,
// and no longer than a local path (repositoryPathByteLimit) or file name
// (repositoryNameByteLimit) may be.
bool isSafeRepositoryPath(std::string_view path);

// Whether a listed path names, in any of its components, one of the files
// Lumora keeps for itself beside a download's files: the record of what
// downloads wrote (DownloadRecord::fileName, and the temporary files it is
// written through), and the side files of a transfer under way (a name that
// ends in ".partial", ".etag" or ".incomplete"). Names are compared without
// regard to case, as a file system that folds case would see them. A
// listing that holds one is refused whole: a hub must not write Lumora's
// bookkeeping, nor a file that a transfer's side file would replace.
bool namesBookkeeping(std::string_view path);

// Whether `path`, with its symbolic links resolved as far as they exist,
// lies inside `folder` (resolved the same way) or is that folder. Throws
// FileError (of the moment) when a name on the way could not be looked at:
// a failed look is never said to lie outside.
bool liesInside(const std::filesystem::path &path, const std::filesystem::path &folder);

// The first of HF_TOKEN, HUGGING_FACE_HUB_TOKEN and HUGGINGFACEHUB_API_TOKEN
// that is set (an empty value counts), read anew on every call.
std::optional<std::string> tokenFromEnvironment();

// The file "token" in the folder $HF_HOME names, trimmed of white space;
// none when HF_HOME is unset or empty, or the file is missing or blank.
// Throws FileError when the file could not be read (or is far larger than
// a token): no request is sent without the token the user put there.
std::optional<std::string> tokenFromFile();

} // namespace ModelHubRules
