#pragma once

#include "Orvane/Core/WhisperMLModel.h"

// The optional "TextDecoderContextPrefill" model: the cache entries of the
// prompt's fixed beginning from the task and the language, in one prediction.
class TextDecoderContextPrefill : public WhisperMLModel
{
public:
    // A model without the outputs "key_cache_prefill" and
    // "value_cache_prefill" is refused with modelsUnavailable and leaves the
    // current model in place.
    void loadModel(const ModelFolder::Inspection &checked, MLComputeUnits computeUnits, PrewarmMode mode) override;
    using WhisperMLModel::loadModel;
};
