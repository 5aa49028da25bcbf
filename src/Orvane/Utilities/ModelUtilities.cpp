#include "Orvane/Utilities/ModelUtilities.h"

#include "Orvane/Core/Constants.h"
#include "Orvane/Core/ModelSupportConfig.h"
#include "Orvane/Core/SpeechModelSet.h"
#include "Orvane/Core/Text/BPETokenizer.h"
#include "Orvane/Core/Text/WhisperTokenizerWrapper.h"
#include "Orvane/Utilities/Logging.h"
#include "Orvane/Utilities/TextUtilities.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/ML/MLModel.h"

#include <algorithm>
#include <exception>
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

constexpr const char *tokenizerDataName = "tokenizer.json";
constexpr const char *tokenizerConfigName = "tokenizer_config.json";

// Whether either file of a tokenizer lies in the folder, seen without
// following a link or opening it, so that a FIFO there is found (and then
// refused when read) rather than waited on.
bool holdsTokenizer(const ConfinedFolder &folder)
{
    return folder.entry(tokenizerDataName) || folder.entry(tokenizerConfigName);
}

// Hands the heap's free memory back when it ends, after whatever was made
// after it has gone.
struct HeapReleased
{
    HeapReleased() = default;
    HeapReleased(const HeapReleased &) = delete;
    HeapReleased &operator=(const HeapReleased &) = delete;
    ~HeapReleased() { ProcessSettings::releaseFreeHeap(); }
};

// Both files of the tokenizer in `folder`, read through it and built, every
// id and count held to the decoder's vocabulary. The files' text and trees
// go back to the system once the tokenizer is built (or refused): freed,
// they would stay in the heap, as large as the files, for as long as the
// process runs.
std::shared_ptr<BPETokenizer> readTokenizerModel(const ConfinedFolder &folder, std::optional<std::int64_t> vocabulary)
{
    const HeapReleased released;
    const ModelHubClient client;
    const std::optional<nlohmann::json> config = client.readTokenizerConfig(folder);
    const nlohmann::json data = client.readTokenizerData(folder);
    if (!config)
        throw TokenizerError((folder.path() / tokenizerConfigName).string() + " is missing");
    return BPETokenizer::create(*config, data, vocabulary);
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
    } catch (const ConfinedFileError &refused) {
        // A link on the package's way: there, and refused where it is opened.
        // A folder on the way that could not be looked at is said as it is.
        if (refused.kind() != ConfinedFileError::Kind::link)
            throw;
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

ModelVariant variantOf(std::int64_t logitsDim, std::int64_t encoderDim)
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
        return ModelVariant::base;
    }
}

ModelVariant detectVariant(std::int64_t logitsDim, std::int64_t encoderDim)
{
    if (logitsDim < 51864 || logitsDim > 51866)
        Logging::error("Unrecognized vocabulary size: " + std::to_string(logitsDim) + ", defaulting to base variant");
    return variantOf(logitsDim, encoderDim);
}

std::string tokenizerNameForVariant(ModelVariant variant)
{
    return "openai/whisper-" + description(variant);
}

std::unique_ptr<ModelHubClient> makeHubClient(ModelHubClient::Options options)
{
    return std::make_unique<ModelHubClient>(std::move(options));
}

std::filesystem::path fetchedTokenizerPlace(ModelVariant variant)
{
    return std::filesystem::path("models") / tokenizerNameForVariant(variant);
}

std::optional<ConfinedFolder> tokenizerFolder(const ConfinedFolder &modelFolder, ModelVariant variant)
{
    if (holdsTokenizer(modelFolder))
        return modelFolder;
    std::optional<ConfinedFolder> fetched = modelFolder.folderIfPresent(fetchedTokenizerPlace(variant));
    if (fetched && holdsTokenizer(*fetched))
        return fetched;
    return std::nullopt;
}

std::shared_ptr<WhisperTokenizer> readTokenizer(const ConfinedFolder &folder, std::optional<std::int64_t> vocabulary)
{
    return std::make_shared<WhisperTokenizerWrapper>(readTokenizerModel(folder, vocabulary), folder.path());
}

std::shared_ptr<WhisperTokenizer> loadTokenizer(ModelVariant variant, const ConfinedFolder &modelFolder,
                                                std::optional<std::int64_t> vocabulary, DownloadSession session,
                                                const HubClientFactory &makeClient)
{
    const std::string name = tokenizerNameForVariant(variant);
    const std::filesystem::path place = fetchedTokenizerPlace(variant);
    const auto unavailable = [](const std::string &why) { return WhisperError(WhisperError::Kind::tokenizerUnavailable, why); };
    std::optional<ConfinedFolder> local;
    try {
        local = tokenizerFolder(modelFolder, variant);
    } catch (const ConfinedFileError &refused) {
        std::throw_with_nested(unavailable("The tokenizer of " + modelFolder.path().string() + " cannot be reached: " + refused.reason()));
    }
    if (local) {
        Logging::debug("Loading tokenizer from " + local->path().string());
        try {
            return readTokenizer(*local, vocabulary);
        } catch (const std::exception &error) {
            // What failed goes along: a read error or memory that could not
            // be had is no fault of the tokenizer's files.
            std::throw_with_nested(
                unavailable("The tokenizer in " + local->path().string() + " cannot be read: " + describeFailure(error)));
        }
    }

    // Fetched into a partial folder of the model's own, through the
    // descriptors opened here, and read and held to the decoder there: only
    // a tokenizer the engine can run is moved into place, so no hub can
    // leave one that stops every later load. Nothing outside the model
    // folder is made, written or read.
    Logging::debug("Downloading tokenizer from Hub to " + (modelFolder.path() / place).string());
    const std::filesystem::path partial = place.parent_path() / (place.filename().string() + ".incomplete");
    std::vector<std::filesystem::path> made;
    const auto removePartialFiles = [&] {
        for (const char *file : {tokenizerDataName, tokenizerConfigName}) {
            for (const std::string suffix : {"", ".incomplete"}) {
                try {
                    modelFolder.remove(partial / (file + suffix));
                } catch (const ConfinedFileError &) {
                }
            }
        }
    };
    const auto removePartial = [&] {
        removePartialFiles();
        try {
            modelFolder.removeFolderIfEmpty(partial);
        } catch (const ConfinedFileError &) {
        }
    };
    const auto removeMade = [&] {
        for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
            try {
                modelFolder.removeFolderIfEmpty(*folder);
            } catch (const ConfinedFileError &) {
            }
        }
    };
    const std::string missing = "The model at " + modelFolder.path().string() + " has no tokenizer (" + tokenizerDataName +
                                " and " + tokenizerConfigName + "), and ";
    const std::string refused = missing + "the one the hub gives for " + name + " cannot be used: ";
    std::optional<ConfinedFolder> incoming;
    std::unique_ptr<ModelHubClient> client;
    try {
        incoming = modelFolder.makeFolders(partial, &made);
        removePartialFiles(); // what an earlier fetch that ended midway left
        ModelHubClient::Options options;
        options.session = session;
        client = makeClient(std::move(options));
        client->fetchTokenizerFiles(name, *incoming);
    } catch (const ModelHubRefusal &error) {
        removePartial();
        removeMade();
        throw ModelHubError(refused + error.reason());
    } catch (const std::exception &error) {
        removePartial();
        removeMade();
        const std::string said = missing + "it could not be fetched: " + describeFailure(error);
        // What stands in the fetched tokenizer's way in the folder is the
        // folder's to mend; the hub's faults are not.
        if (dynamic_cast<const ConfinedFileError *>(&error))
            std::throw_with_nested(unavailable(said));
        throw ModelHubError(said);
    }
    std::shared_ptr<WhisperTokenizer> fetched;
    try {
        fetched = std::make_shared<WhisperTokenizerWrapper>(readTokenizerModel(*incoming, vocabulary), modelFolder.path() / place);
        if (vocabulary)
            if (const std::optional<std::string> outside = SpeechModelSet::tokensOutside(*fetched, *vocabulary))
                throw TokenizerError(*outside);
    } catch (const std::exception &error) {
        removePartial();
        removeMade();
        // Not fetched again while the hub lists the same files, when they
        // were read whole and refused; a read error, too many open files or
        // memory that could not be had says nothing of them, and neither
        // does a failure that names no cause.
        if (knownCauseOf(error) != FailureCause::content)
            std::throw_with_nested(unavailable(missing + "the one fetched cannot be read now: " + describeFailure(error)));
        client->refuseFetched(name, describeFailure(error));
        throw ModelHubError(refused + describeFailure(error));
    }
    try {
        modelFolder.makeFolders(place, &made);
        for (const char *file : {tokenizerDataName, tokenizerConfigName})
            modelFolder.rename(partial / file, place / file);
        removePartial();
    } catch (const std::exception &error) {
        for (const char *file : {tokenizerDataName, tokenizerConfigName}) {
            try {
                modelFolder.remove(place / file);
            } catch (const ConfinedFileError &) {
            }
        }
        removePartial();
        removeMade();
        std::throw_with_nested(unavailable(missing + "the one fetched cannot be put in place: " + describeFailure(error)));
    }
    return fetched;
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
