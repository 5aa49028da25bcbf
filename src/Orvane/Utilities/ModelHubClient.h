#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

// A failure of the model-hub client: a file that cannot be read or parsed,
// or a repository that cannot be had.
class ModelHubError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Whether the client's downloads may go on in a background transfer session.
enum class DownloadSession { standard, background };

// How a model-hub client is made.
struct ModelHubOptions
{
    // Absent: the client's default, ModelHubClient::defaultDownloadBase().
    std::optional<std::filesystem::path> downloadBase;
    std::optional<std::string> hfToken;
    std::optional<std::string> endpoint;
    DownloadSession session = DownloadSession::standard;
    bool offlineMode = false;
};

// The speech engine's model-hub client. Repositories lie below a download
// base folder at base + "/models/" + repository id, each file at its
// repository path.
//
// Only the local operations live here; fetching a repository's files is
// the network side's task, reached through fetchTokenizerFiles().
class ModelHubClient
{
public:
    using Options = ModelHubOptions;

    explicit ModelHubClient(Options options = {});
    virtual ~ModelHubClient() = default;

    const Options &options() const { return m_options; }
    // $HF_HOME when set and not empty, else "huggingface" in the user's application data folder.
    static std::filesystem::path defaultDownloadBase();
    std::filesystem::path downloadBase() const;

    // Where the repository lies locally; nothing is fetched.
    std::filesystem::path localRepoLocation(const std::string &repoId) const;

    // "tokenizer_config.json" of the folder: nothing when the file is absent.
    // Throws ModelHubError when it exists but is not readable JSON.
    std::optional<nlohmann::json> readTokenizerConfig(const std::filesystem::path &folder) const;
    // "tokenizer.json" of the folder. Throws ModelHubError when it is missing or not JSON.
    nlohmann::json readTokenizerData(const std::filesystem::path &folder) const;

    // Brings the repository's tokenizer files below the download base and
    // returns its local folder. Throws ModelHubError when they cannot be had.
    virtual std::filesystem::path fetchTokenizerFiles(const std::string &repoId);

private:
    Options m_options;
};
