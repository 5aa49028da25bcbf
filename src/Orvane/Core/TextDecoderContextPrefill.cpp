#include "Orvane/Core/TextDecoderContextPrefill.h"

#include "Orvane/Utilities/WhisperError.h"

void TextDecoderContextPrefill::loadModel(const ModelFolder::Inspection &checked, MLComputeUnits computeUnits, PrewarmMode mode)
{
    std::shared_ptr<MLModel> loaded = loadFolder(checked, computeUnits);
    const auto &outputs = loaded->modelDescription().outputDescriptionsByName;
    for (const char *name : {"key_cache_prefill", "value_cache_prefill"})
        if (!outputs.count(name))
            throw WhisperError(WhisperError::Kind::modelsUnavailable,
                               std::string("TextDecoderContextPrefill model has no output ") + name);
    setModel(mode == PrewarmMode::prewarm ? nullptr : std::move(loaded));
}
