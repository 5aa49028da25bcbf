#pragma once

#include "Orvane/Utilities/Progress.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Services/ModelHubRules.h"
#include "Platform/Services/RemoteFile.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class StopSignal;

// A failure of the model hub: its answer refused (a status, a page that is
// no listing, a listing past the client's limits, a file that is not what
// it listed) or a transfer from it that failed.
class ModelHubError : public std::runtime_error, public CausedFailure
{
public:
    using std::runtime_error::runtime_error;
    FailureCause failureCause() const noexcept override { return FailureCause::remote; }
};

// Files of a repository that were fetched before and refused, listed by the
// hub just as they were then (the same paths, sizes and content ids): they
// are not fetched again. The reason is the one the refusal gave.
class ModelHubRefusal : public ModelHubError
{
public:
    explicit ModelHubRefusal(const std::string &reason) : ModelHubError(reason), m_reason(reason) {}
    const std::string &reason() const { return m_reason; }

private:
    std::string m_reason;
};

// Whether the client's downloads may go on in a background transfer session.
// Recorded only: every transfer runs in the calling thread.
enum class DownloadSession { standard, background };

// How a model-hub client is made.
struct ModelHubOptions
{
    // Absent: the client's default, ModelHubClient::defaultDownloadBase().
    std::optional<std::filesystem::path> downloadBase;
    // Absent: the file "token" in the folder HF_HOME names, when there is one.
    std::optional<std::string> hfToken;
    // Absent: Constants::defaultRemoteEndpoint().
    std::optional<std::string> endpoint;
    DownloadSession session = DownloadSession::standard;
    // While on, nothing is sent: listings and snapshots fail.
    bool offlineMode = false;
    // When given and requested, a running listing or download stops within
    // 100 ms with ModelHubError; the stopped file's partial bytes are removed.
    const StopSignal *cancel = nullptr;
    // The most a model file the listing gives no size for may hold (small
    // files have their own limit). Absent: ModelHubRules::undeclaredFileByteLimit.
    std::optional<std::int64_t> undeclaredWeightsByteLimit;
    // The least progress a listing or snapshot must make; none: no floor.
    std::optional<ModelHubRules::ProgressFloor> progressFloor = ModelHubRules::ProgressFloor{};
};

// The speech engine's model-hub client. Repositories lie below a download
// base folder at base + "/models/" + repository id, each file at its
// repository path; a listed path that could leave that folder is never
// written. Requests go to the endpoint, at the revision "main", through the
// proxy the user's session names; the token goes along as a bearer token only
// to the endpoint's own origin. What a hub may make the client read or wait
// for is bounded (ModelHubRules): listing pages, depth, entries, each file's
// declared size (or, without one, the limit of its kind), transfer time, the
// files and folders one snapshot may create, and the least progress it must
// make ("The model hub is too slow"); a file listed larger than its kind may
// be is refused from the listing, before any of it is asked for. A file the
// listing gives a SHA-256 for must have that content. A snapshot that fails,
// or is cancelled, removes every file it wrote and every folder it made,
// partial bytes included.
// Below the repository's folder, which others may write, every file is
// reached without following a link (ConfinedFolder): the partial
// ".incomplete" file is created anew, checked and moved into place through
// that folder; a link or FIFO where a file belongs is not taken for the file
// but replaced, the entry itself, never what it leads to.
//
// Failures keep their cause (knownCauseOf()): the hub's answers and failures are
// ModelHubError; a local file that cannot be read, written or made goes up
// as its own error (ConfinedFileError, FileError, std::filesystem's), as
// does memory that cannot be had; bytes read and refused are the content's.
//
// Threads: every call blocks; progress callbacks run on the calling thread.
class ModelHubClient
{
public:
    using Options = ModelHubOptions;
    using ProgressCallback = std::function<void(const Progress &progress)>;

    explicit ModelHubClient(Options options = {});
    virtual ~ModelHubClient() = default;

    const Options &options() const { return m_options; }
    // $HF_HOME when set and not empty, else "huggingface" in the user's application data folder.
    static std::filesystem::path defaultDownloadBase();
    std::filesystem::path downloadBase() const;
    std::string endpoint() const;
    // The options' token, else $HF_HOME's token file (ModelHubRules::tokenFromFile):
    // throws FileError when that file could not be read, so that no request
    // goes without the token the user put there.
    std::optional<std::string> token() const;

    // Where the repository lies locally; nothing is fetched.
    std::filesystem::path localRepoLocation(const std::string &repoId) const;

    // The paths of the repository's files that match any of the patterns
    // (shell-style, no flags: "*" also matches "/"), in the hub's order.
    // Throws ModelHubError.
    std::vector<std::string> getFilenames(const std::string &repoId, const std::vector<std::string> &globs) const;

    // Fetches the repository's files that match any of the patterns into
    // localRepoLocation(repoId) and returns that folder. A file already there
    // with the listed size is kept, a small one (a configuration) only with
    // the listed content id or SHA-256 as well. A listing of more files or
    // folders than one model download may create, or of a file larger than
    // its kind may be, is refused before anything is written. Progress counts
    // bytes over all matching files and only rises. Throws ModelHubError, and
    // a local failure as it is.
    std::filesystem::path snapshot(const std::string &repoId, const std::vector<std::string> &globs,
                                   const ProgressCallback &progress = nullptr) const;

    // What the tokenizer reads of "tokenizer_config.json" of the folder (its
    // tokenizer class): nothing when the file is absent.
    std::optional<nlohmann::json> readTokenizerConfig(const std::filesystem::path &folder) const;
    // What the tokenizer reads of "tokenizer.json" of the folder.
    //
    // Both throw ConfinedFileError when the file cannot be read: with the
    // system's error number when a call failed (EIO, EMFILE), without one
    // when the file is missing or refused as it lies (a link, a FIFO, too
    // large); and TokenizerError, carrying the parser's error, when its bytes
    // are no tokenizer's JSON. Neither is the hub's: the file is local.
    //
    // Both read only a plain file, never through a link, never waiting on a
    // FIFO, of at most ModelHubRules::smallFileByteLimit bytes, and parse it
    // as TokenizerFiles does, building nothing else the file holds; the
    // error says in one line which file failed and why.
    nlohmann::json readTokenizerData(const std::filesystem::path &folder) const;
    // The same, of a folder opened already: nothing is opened by path again.
    std::optional<nlohmann::json> readTokenizerConfig(const ConfinedFolder &folder) const;
    nlohmann::json readTokenizerData(const ConfinedFolder &folder) const;

    // Brings the repository's tokenizer files ("tokenizer.json",
    // "tokenizer_config.json") into `folder`, opened already: each is
    // written, checked and moved into place through it, as snapshot() does
    // below the repository's folder, and removed again when the fetch fails.
    // Throws ModelHubError when the hub cannot give them (a file listed
    // larger than its kind may be is refused unread), a local failure as it
    // is, and ModelHubRefusal, before anything is fetched, when the hub lists
    // them as it did when the process refused them (refuseFetched()).
    virtual void fetchTokenizerFiles(const std::string &repoId, const ConfinedFolder &folder);
    // The files the last fetchTokenizerFiles() brought from `repoId` cannot
    // be used, for `reason`: for as long as the process runs, the hub at this
    // client's endpoint is not asked for them again while it lists them the
    // same (the same paths, sizes, content ids and SHA-256s): a file changed
    // on the hub, even to one of the same size, is fetched again.
    void refuseFetched(const std::string &repoId, const std::string &reason) const;

private:
    Options m_options;
    // The hub's listing of what the last fetchTokenizerFiles() brought.
    std::vector<RemoteFile> m_fetched;
};
