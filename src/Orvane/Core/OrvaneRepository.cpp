#include "Orvane/Core/Orvane.h"

#include "Orvane/Core/Constants.h"
#include "Orvane/Utilities/Logging.h"
#include "Orvane/Utilities/ModelUtilities.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Services/ModelHubRules.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>

namespace fs = std::filesystem;

namespace {

// A model support configuration is a small text; more is no configuration.
constexpr std::uint64_t largestModelSupportConfig = 1u << 20;

ModelHubClient makeClient(const RepositoryAccess &access, DownloadSession session)
{
    ModelHubClient::Options options;
    options.downloadBase = access.downloadBase;
    options.hfToken = access.token;
    options.endpoint = access.endpoint.value_or(Constants::defaultRemoteEndpoint());
    options.session = session;
    options.cancel = access.cancel;
    options.undeclaredWeightsByteLimit = access.undeclaredWeightsByteLimit;
    return ModelHubClient(options);
}

std::string inQuotes(const std::string &text)
{
    return "\"" + text + "\"";
}

// The distinct first path components of the listed names.
std::set<std::string> foldersOf(const std::vector<std::string> &names)
{
    std::set<std::string> folders;
    for (const std::string &name : names)
        folders.insert(name.substr(0, name.find('/')));
    return folders;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

} // namespace

ModelSupport Orvane::recommendedModels()
{
    Logging::debug("Running on " + deviceName());
    return Constants::fallbackModelSupportConfig().modelSupport(deviceName());
}

ModelSupport Orvane::recommendedRemoteModels(const std::string &repo, const RepositoryAccess &access, const std::string &remoteConfigName)
{
    return fetchModelSupportConfig(repo, access, remoteConfigName).modelSupport(deviceName());
}

ModelSupportConfig Orvane::fetchModelSupportConfig(const std::string &repo, const RepositoryAccess &access,
                                                   const std::string &remoteConfigName)
{
    const ModelHubClient client = makeClient(access, DownloadSession::standard);
    Logging::debug("Searching for config file matching " + inQuotes(remoteConfigName) + " in " + repo);
    try {
        const std::vector<std::string> matches = client.getFilenames(repo, {remoteConfigName});
        if (matches.empty()) {
            Logging::info("No config files found matching " + inQuotes(remoteConfigName) + " in " + repo + ", using fallback");
            return Constants::fallbackModelSupportConfig();
        }
        if (matches.size() > 1) {
            Logging::info("Multiple config files found (" + std::to_string(matches.size()) + "): " + joined(matches) +
                          ". Using first matching file: " + matches.front());
        }
        // Read inside the downloaded folder, never through a link, and bounded as it is parsed.
        const ConfinedFolder folder(client.snapshot(repo, {matches.front()}));
        return ModelSupportConfig::fromJSON(folder.readFile(matches.front(), largestModelSupportConfig));
    } catch (const std::exception &error) {
        Logging::error(std::string("Fetch model support config failed with error: ") + error.what());
        return Constants::fallbackModelSupportConfig();
    }
}

std::vector<std::string> Orvane::fetchAvailableModels(const std::string &repo, const std::vector<std::string> &globs,
                                                      const RepositoryAccess &access, const std::string &remoteConfigName)
{
    const ModelSupport support = fetchModelSupportConfig(repo, access, remoteConfigName).modelSupport(deviceName());
    std::vector<std::string> matches;
    for (const std::string &name : support.supported) {
        const bool matching = std::any_of(globs.begin(), globs.end(),
                                          [&](const std::string &glob) { return fnmatch(glob.c_str(), name.c_str(), 0) == 0; });
        if (matching && std::find(matches.begin(), matches.end(), name) == matches.end())
            matches.push_back(name);
    }
    return ModelUtilities::formatModelFiles(matches);
}

fs::path Orvane::download(const std::string &variant, const RepositoryAccess &access, const std::string &repo,
                          DownloadProgressCallback progressCallback)
{
    const ModelHubClient client = makeClient(access, access.session);
    try {
        std::string pattern = "*" + variant + "/*";
        Logging::debug("Searching for models matching " + inQuotes(pattern) + " in " + repo);
        std::set<std::string> folders = foldersOf(client.getFilenames(repo, {pattern}));
        if (folders.size() != 1) {
            pattern = "*openai*" + variant + "/*";
            Logging::debug("Searching for models matching " + inQuotes(pattern) + " in " + repo);
            folders = foldersOf(client.getFilenames(repo, {pattern}));
            if (folders.size() != 1) {
                throw WhisperError(WhisperError::Kind::modelsUnavailable,
                                   std::string(folders.empty() ? "No" : "Multiple") + " models found matching " + inQuotes(pattern) +
                                       " in " + repo);
            }
        }
        const std::string folder = *folders.begin();
        Logging::debug("Downloading model " + ModelHubRules::shownName(folder) + "...");
        const fs::path repoFolder = client.snapshot(repo, {pattern}, [&](const Progress &progress) {
            Logging::debug("Download progress: " + std::to_string(progress.fractionCompleted()));
            if (progressCallback)
                progressCallback(progress);
        });
        const fs::path modelFolder = repoFolder / folder;
        // A listed folder name is a safe path component, so this holds; checked all the same.
        if (!ModelHubRules::liesInside(modelFolder, repoFolder))
            throw ModelHubError("Refusing the model folder " + ModelHubRules::shownName(folder) + " outside " + repoFolder.string());
        return modelFolder;
    } catch (const std::exception &error) {
        Logging::debug(std::string("Download failed: ") + error.what());
        throw;
    }
}
