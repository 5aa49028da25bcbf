#include "Orvane/Utilities/ModelUtilities.h"

#include "Orvane/Core/Constants.h"
#include "Orvane/Core/ModelSupportConfig.h"
#include "Orvane/Core/Text/BPETokenizer.h"
#include "Orvane/Core/Text/WhisperTokenizerWrapper.h"
#include "Orvane/Utilities/Logging.h"
#include "Orvane/Utilities/TextUtilities.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/FileIO.h"
#include "Platform/ML/MLModel.h"

#include <algorithm>
#include <map>

namespace {

std::optional<std::int64_t> dimension(const std::map<std::string, MLFeatureDescription> &features, const std::string &name,
                                      std::int64_t position)
{
    const auto found = features.find(name);
    if (found == features.end())
        return std::nullopt;
    const std::vector<std::int64_t> &shape = found->second.shape;
    if (position < 0 || position >= static_cast<std::int64_t>(shape.size()))
        return std::nullopt;
    return shape[std::size_t(position)];
}

// Whether anything lies at "tokenizer.json" in the folder, seen without
// following a link or opening it, so that a FIFO there is found (and then
// refused when read) rather than waited on.
bool holdsTokenizer(const std::filesystem::path &folder)
{
    try {
        const std::optional<ConfinedFolder> opened = ConfinedFolder::openIfPresent(folder);
        return opened && opened->entry("tokenizer.json");
    } catch (const ConfinedFileError &) {
        return false;
    }
}

std::shared_ptr<const Tokenizer> tokenizerFrom(const ModelHubClient &client, const std::filesystem::path &folder,
                                               const std::string &repoId)
{
    const auto config = client.readTokenizerConfig(folder);
    const nlohmann::json data = client.readTokenizerData(folder);
    if (!config)
        throw TokenizerError("Tokenizer configuration not found for " + repoId);
    return BPETokenizer::create(*config, data);
}

}

namespace ModelUtilities {

std::filesystem::path detectModelURL(const std::filesystem::path &folder, const std::string &name)
{
    const std::filesystem::path compiled = folder / (name + ".mlmodelc");
    const std::filesystem::path package = folder / (name + ".mlpackage/Data/com.apple.CoreML/model.mlmodel");
    if (!FileIO::exists(compiled) && FileIO::exists(package))
        return package;
    return compiled;
}

std::optional<std::filesystem::path> modelPlace(const ConfinedFolder &folder, const std::string &name)
{
    const std::filesystem::path compiled = name + ".mlmodelc";
    const std::filesystem::path package = std::filesystem::path(name + ".mlpackage") / "Data/com.apple.CoreML/model.mlmodel";
    try {
        if (folder.entry(compiled))
            return compiled;
        if (folder.entry(package))
            return package;
    } catch (const ConfinedFileError &) {
        // A link on the package's way: there, and refused where it is opened.
        return package;
    }
    return std::nullopt;
}

std::optional<std::int64_t> getModelInputDimention(const MLModel *model, const std::string &name, std::int64_t position)
{
    if (!model)
        return std::nullopt;
    return dimension(model->modelDescription().inputDescriptionsByName, name, position);
}

std::optional<std::int64_t> getModelOutputDimention(const MLModel *model, const std::string &name, std::int64_t position)
{
    if (!model)
        return std::nullopt;
    return dimension(model->modelDescription().outputDescriptionsByName, name, position);
}

ModelVariant detectVariant(std::int64_t logitsDim, std::int64_t encoderDim)
{
    switch (logitsDim) {
    case 51864:
        switch (encoderDim) {
        case 384: return ModelVariant::tinyEn;
        case 768: return ModelVariant::smallEn;
        case 1024: return ModelVariant::mediumEn;
        default: return ModelVariant::baseEn;
        }
    case 51865:
        switch (encoderDim) {
        case 384: return ModelVariant::tiny;
        case 768: return ModelVariant::small;
        case 1024: return ModelVariant::medium;
        case 1280: return ModelVariant::largev2;
        default: return ModelVariant::base;
        }
    case 51866:
        return ModelVariant::largev3;
    default:
        Logging::error("Unrecognized vocabulary size: " + std::to_string(logitsDim) + ", defaulting to base variant");
        return ModelVariant::base;
    }
}

std::string tokenizerNameForVariant(ModelVariant variant)
{
    return "openai/whisper-" + description(variant);
}

std::unique_ptr<ModelHubClient> makeHubClient(ModelHubClient::Options options)
{
    return std::make_unique<ModelHubClient>(std::move(options));
}

std::shared_ptr<WhisperTokenizer> loadTokenizer(ModelVariant variant, const std::optional<std::filesystem::path> &tokenizerFolder,
                                                const std::vector<std::filesystem::path> &additionalSearchPaths,
                                                DownloadSession session, const HubClientFactory &makeClient)
{
    const std::string name = tokenizerNameForVariant(variant);
    ModelHubClient::Options options;
    options.downloadBase = tokenizerFolder;
    options.session = session;
    const std::unique_ptr<ModelHubClient> client = makeClient(std::move(options));
    const std::filesystem::path hubFolder = client->localRepoLocation(name);

    std::vector<std::filesystem::path> searchPaths{hubFolder};
    if (tokenizerFolder)
        searchPaths.push_back(*tokenizerFolder);
    searchPaths.insert(searchPaths.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());

    std::optional<std::filesystem::path> localFolder;
    for (const std::filesystem::path &path : searchPaths) {
        const std::filesystem::path file = path / "tokenizer.json";
        const bool found = holdsTokenizer(path);
        Logging::debug("Checking for local tokenizer at " + file.string() + " - " + (found ? "found" : "not found"));
        if (found) {
            localFolder = path;
            break;
        }
    }

    // What was wrong with a local tokenizer that could not be used: when the
    // hub cannot stand in for it either, that is the fault to report.
    std::optional<std::string> localFault;
    if (localFolder) {
        Logging::debug("Found local tokenizer at " + localFolder->string());
        try {
            const auto config = client->readTokenizerConfig(*localFolder);
            const nlohmann::json data = client->readTokenizerData(*localFolder);
            if (config) {
                auto tokenizer = BPETokenizer::create(*config, data);
                Logging::debug("Loading tokenizer from " + localFolder->string());
                return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), *localFolder);
            }
            Logging::debug("Tokenizer configuration not found in local config");
            localFault = "tokenizer_config.json is missing";
        } catch (const std::exception &error) {
            localFault = oneLine(error.what());
            Logging::debug("Error loading local tokenizer: " + *localFault);
        }
    } else {
        Logging::debug("No tokenizer found in any local search paths");
    }

    Logging::debug("Downloading tokenizer from Hub at file://" + hubFolder.string());
    try {
        const std::filesystem::path fetched = client->fetchTokenizerFiles(name);
        return std::make_shared<WhisperTokenizerWrapper>(tokenizerFrom(*client, fetched, name), hubFolder);
    } catch (const std::exception &error) {
        if (!localFault)
            throw;
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "The tokenizer in " + localFolder->string() +
                                                                         " cannot be read: " + *localFault);
    }
}

ModelSupport modelSupport(const std::string &deviceIdentifier, const ModelSupportConfig *config)
{
    return (config ? *config : Constants::fallbackModelSupportConfig()).modelSupport(deviceIdentifier);
}

std::vector<std::string> formatModelFiles(const std::vector<std::string> &modelFiles)
{
    std::vector<std::string> filters;
    for (const ModelVariant variant : allModelVariants) {
        const std::string name = description(variant);
        filters.push_back(name.find("large") != std::string::npos ? name : name + "/");
    }

    std::vector<std::string> folders;
    for (const std::string &file : modelFiles) {
        const std::string component = file.substr(0, file.find('/')) + "/";
        const bool known = std::any_of(filters.begin(), filters.end(),
                                       [&](const std::string &filter) { return component.find(filter) != std::string::npos; });
        if (known && std::find(folders.begin(), folders.end(), component) == folders.end())
            folders.push_back(component);
    }
    for (std::string &folder : folders)
        folder = TextUtilities::trimmingFromEnd(folder, '/', 1);

    // The base of a name: the first variant, in declaration order, whose description it contains.
    const auto baseIndex = [](const std::string &name) {
        for (std::size_t i = 0; i < allModelVariants.size(); ++i)
            if (name.find(description(allModelVariants[i])) != std::string::npos)
                return i;
        return allModelVariants.size();
    };
    std::stable_sort(folders.begin(), folders.end(), [&](const std::string &a, const std::string &b) {
        const std::size_t baseA = baseIndex(a), baseB = baseIndex(b);
        return baseA == baseB ? a < b : baseA < baseB;
    });
    return folders;
}

}
