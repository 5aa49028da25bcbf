#pragma once

#include "Orvane/Core/ModelInput.h"

// The input of one "TextDecoder" step.
class TextDecoderInput : public ModelInput<7>
{
public:
    TextDecoderInput(MLMultiArray input_ids, MLMultiArray cache_length, MLMultiArray key_cache, MLMultiArray value_cache,
                     MLMultiArray kv_cache_update_mask, MLMultiArray encoder_output_embeds, MLMultiArray decoder_key_padding_mask)
        : ModelInput({"input_ids", "cache_length", "key_cache", "value_cache", "kv_cache_update_mask", "encoder_output_embeds",
                      "decoder_key_padding_mask"},
                     {std::move(input_ids), std::move(cache_length), std::move(key_cache), std::move(value_cache),
                      std::move(kv_cache_update_mask), std::move(encoder_output_embeds), std::move(decoder_key_padding_mask)})
    {
    }
    const MLMultiArray &input_ids() const { return array(0); }
    void setInput_ids(MLMultiArray value) { array(0) = std::move(value); }
    const MLMultiArray &cache_length() const { return array(1); }
    void setCache_length(MLMultiArray value) { array(1) = std::move(value); }
    const MLMultiArray &key_cache() const { return array(2); }
    void setKey_cache(MLMultiArray value) { array(2) = std::move(value); }
    const MLMultiArray &value_cache() const { return array(3); }
    void setValue_cache(MLMultiArray value) { array(3) = std::move(value); }
    const MLMultiArray &kv_cache_update_mask() const { return array(4); }
    void setKv_cache_update_mask(MLMultiArray value) { array(4) = std::move(value); }
    const MLMultiArray &encoder_output_embeds() const { return array(5); }
    void setEncoder_output_embeds(MLMultiArray value) { array(5) = std::move(value); }
    const MLMultiArray &decoder_key_padding_mask() const { return array(6); }
    void setDecoder_key_padding_mask(MLMultiArray value) { array(6) = std::move(value); }
};
