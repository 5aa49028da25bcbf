#pragma once

#include "Orvane/Core/ModelSupport.h"
#include "Orvane/Core/ModelVariant.h"
#include "Orvane/Core/Text/WhisperTokenizer.h"
#include "Orvane/Utilities/ModelHubClient.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MLModel;
class ModelSupportConfig;

// What the pipeline needs while it loads a speech model folder: the model
// files, the declared widths, the variant, and the tokenizer.
namespace ModelUtilities {

// The compiled model "<name>.mlmodelc" of the folder, or the package's model
// file "<name>.mlpackage/Data/com.apple.CoreML/model.mlmodel" when only the
// package exists. With neither, the compiled path.
std::filesystem::path detectModelURL(const std::filesystem::path &folder, const std::string &name);
// The same choice inside a folder opened already, as a path relative to it,
// looked at without following a link: the compiled name when anything is at
// it (a link too, refused where it is opened), else the package's when
// anything lies on its way; none when neither is there.
std::optional<std::filesystem::path> modelPlace(const ConfinedFolder &folder, const std::string &name);

// One dimension of a model's declared input or output array. Nothing when
// there is no model, no such feature, no declared shape, or the position lies
// outside the shape.
std::optional<std::int64_t> getModelInputDimention(const MLModel *model, const std::string &name, std::int64_t position);
std::optional<std::int64_t> getModelOutputDimention(const MLModel *model, const std::string &name, std::int64_t position);

// The variant from the logits width and the audio encoder's width; an
// unknown logits width gives `base` after an error line.
ModelVariant detectVariant(std::int64_t logitsDim, std::int64_t encoderDim);
// "openai/whisper-" followed by the variant's description.
std::string tokenizerNameForVariant(ModelVariant variant);

// Makes the hub client that loadTokenizer works with; tests hand in a recording one.
using HubClientFactory = std::function<std::unique_ptr<ModelHubClient>(ModelHubClient::Options)>;
std::unique_ptr<ModelHubClient> makeHubClient(ModelHubClient::Options options);

// The variant's tokenizer: from the first search path that holds
// "tokenizer.json" (the hub's folder of the variant's tokenizer repository
// below `tokenizerFolder`, then `tokenizerFolder`, then the extra paths), or,
// when none does or its files cannot be used, fetched through the hub client.
// Throws only what the hub fetch throws.
std::shared_ptr<WhisperTokenizer> loadTokenizer(ModelVariant variant, const std::optional<std::filesystem::path> &tokenizerFolder,
                                                const std::vector<std::filesystem::path> &additionalSearchPaths = {},
                                                DownloadSession session = DownloadSession::standard,
                                                const HubClientFactory &makeClient = makeHubClient);

// The models for a device, from the configuration or the built-in one.
ModelSupport modelSupport(const std::string &deviceIdentifier, const ModelSupportConfig *config = nullptr);

// The model folder names of a hub listing that hold a known variant, from
// the smallest variant to the largest.
std::vector<std::string> formatModelFiles(const std::vector<std::string> &modelFiles);

}
