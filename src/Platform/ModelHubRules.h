#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The rules every model-hub client of the program follows: where the hub
// is, where its repositories lie on disk, which listed paths may be
// written, and where an access token comes from.
namespace ModelHubRules {

// The hub's base address: REGISTRY_URL, else MODEL_REGISTRY_URL (a variable
// that is set counts even when empty; values are used as they are), else
// `builtIn`. The environment is read on every call.
std::string endpoint(const std::string &builtIn);

// $HF_HOME when set and not empty, else "huggingface" in the user's
// application data folder.
std::filesystem::path defaultDownloadBase();

// Where a repository's files lie below a download base: base + "/models/" + repository id.
std::filesystem::path repositoryFolder(const std::filesystem::path &downloadBase, const std::string &repoId);

// Whether a path listed by the hub may be joined to a local folder: not
// empty, not absolute, no empty, "." or ".." component, no backslash, no NUL.
bool isSafeRepositoryPath(std::string_view path);

// Whether `path`, with its symbolic links resolved as far as they exist,
// lies inside `folder` (resolved the same way) or is that folder.
bool liesInside(const std::filesystem::path &path, const std::filesystem::path &folder);

// The first of HF_TOKEN, HUGGING_FACE_HUB_TOKEN and HUGGINGFACEHUB_API_TOKEN
// that is set (an empty value counts), read anew on every call.
std::optional<std::string> tokenFromEnvironment();

// The file "token" in the folder $HF_HOME names, trimmed of white space;
// none when HF_HOME is unset or empty, or the file is missing, unreadable
// or blank.
std::optional<std::string> tokenFromFile();

} // namespace ModelHubRules
