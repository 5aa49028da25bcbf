#pragma once

#include "Orvane/Core/ModelOutput.h"

class TextDecoderCachePrefillOutput : public ModelOutput
{
public:
    using ModelOutput::ModelOutput;
    TextDecoderCachePrefillOutput(MLMultiArray key_cache_prefill, MLMultiArray value_cache_prefill)
        : ModelOutput(dictionary({{"key_cache_prefill", MLFeatureValue(std::move(key_cache_prefill))},
                                  {"value_cache_prefill", MLFeatureValue(std::move(value_cache_prefill))}}))
    {
    }
    MLMultiArray key_cache_prefill() const { return required("key_cache_prefill"); }
    MLMultiArray value_cache_prefill() const { return required("value_cache_prefill"); }
};
