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
// package exists. With neither, the compiled path. Throws FileError when
// either cannot be looked at.
std::filesystem::path detectModelURL(const std::filesystem::path &folder, const std::string &name);
// The same choice inside a folder opened already, as a path relative to it,
// looked at without following a link: the compiled name when anything is at
// it (a link too, refused where it is opened), else the package's when
// anything lies on its way; none when neither is there. Throws
// ConfinedFileError when a name or a folder on the way cannot be looked at.
std::optional<std::filesystem::path> modelPlace(const ConfinedFolder &folder, const std::string &name);

// One dimension of a model's declared input or output array. Nothing when
// there is no model, no such feature, no declared shape, or the position lies
// outside the shape.
std::optional<std::int64_t> getModelInputDimention(const MLModel *model, const std::string &name, std::int64_t position);
std::optional<std::int64_t> getModelOutputDimention(const MLModel *model, const std::string &name, std::int64_t position);

// The variant from the logits width and the audio encoder's width; an
// unknown logits width gives `base` after an error line.
ModelVariant detectVariant(std::int64_t logitsDim, std::int64_t encoderDim);
// The same, without a line.
ModelVariant variantOf(std::int64_t logitsDim, std::int64_t encoderDim);
// "openai/whisper-" followed by the variant's description.
std::string tokenizerNameForVariant(ModelVariant variant);

// Makes the hub client that loadTokenizer works with; tests hand in a recording one.
using HubClientFactory = std::function<std::unique_ptr<ModelHubClient>(ModelHubClient::Options)>;
std::unique_ptr<ModelHubClient> makeHubClient(ModelHubClient::Options options);

// Where, below a model folder, the hub's tokenizer for the variant is
// fetched to: "models/" followed by its repository ("models/openai/whisper-tiny").
std::filesystem::path fetchedTokenizerPlace(ModelVariant variant);

// The folder that the model folder's tokenizer is read from, reached
// without following a link: the model folder itself when either file of a
// tokenizer ("tokenizer.json", "tokenizer_config.json") lies in it, else
// the fetched tokenizer's folder when either lies there. None when neither
// holds one: the tokenizer is then fetched. Throws ConfinedFileError when
// something on the fetched tokenizer's way is a link or no folder.
std::optional<ConfinedFolder> tokenizerFolder(const ConfinedFolder &modelFolder, ModelVariant variant);

// The tokenizer in `folder`, both its files read through the folder and
// built as the engine runs it, every id and count in them held to the
// decoder's `vocabulary` (when known, else to the tokenizer's own cap)
// before anything is sized by it; throws, in one line that names the file
// and why, when it cannot be (ModelHubError, TokenizerError).
std::shared_ptr<WhisperTokenizer> readTokenizer(const ConfinedFolder &folder, std::optional<std::int64_t> vocabulary = std::nullopt);

// The model folder's tokenizer, only ever through the opened folder: read
// from tokenizerFolder(), or, when it holds none, fetched from the hub into
// a partial folder beside fetchedTokenizerPlace() below it, read and held to
// the decoder's `vocabulary` there (its control tokens too,
// SpeechModelSet::tokensOutside), and only then moved into place; every
// folder and file made inside the model folder without following a link.
// A fetch that fails or is refused leaves nothing behind. Throws
// WhisperError of kind tokenizerUnavailable when the tokenizer there cannot
// be used or the fetched one cannot be put in place, and ModelHubError when
// the hub cannot give a usable one; each names the file or folder and why.
std::shared_ptr<WhisperTokenizer> loadTokenizer(ModelVariant variant, const ConfinedFolder &modelFolder,
                                                std::optional<std::int64_t> vocabulary,
                                                DownloadSession session = DownloadSession::standard,
                                                const HubClientFactory &makeClient = makeHubClient);

// The models for a device, from the configuration or the built-in one.
ModelSupport modelSupport(const std::string &deviceIdentifier, const ModelSupportConfig *config = nullptr);

// The model folder names of a hub listing that hold a known variant, from
// the smallest variant to the largest.
std::vector<std::string> formatModelFiles(const std::vector<std::string> &modelFiles);

}
