#pragma once

#include "Orvane/Core/ModelOutput.h"

class TextDecoderOutput : public ModelOutput
{
public:
    using ModelOutput::ModelOutput;
    // The arg-max array is accepted and dropped: the provider has the three
    // required features only.
    TextDecoderOutput(MLMultiArray logits, MLMultiArray key_cache_updates, MLMultiArray value_cache_updates, MLMultiArray /*logits_argmax*/)
        : ModelOutput(dictionary({{"logits", MLFeatureValue(std::move(logits))},
                                  {"key_cache_updates", MLFeatureValue(std::move(key_cache_updates))},
                                  {"value_cache_updates", MLFeatureValue(std::move(value_cache_updates))}}))
    {
    }
    MLMultiArray logits() const { return required("logits"); }
    MLMultiArray key_cache_updates() const { return required("key_cache_updates"); }
    MLMultiArray value_cache_updates() const { return required("value_cache_updates"); }
    std::optional<MLMultiArray> alignment_heads_weights() const { return optional("alignment_heads_weights"); }
};
