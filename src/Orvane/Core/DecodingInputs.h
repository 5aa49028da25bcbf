#pragma once

#include "Orvane/Core/DecodingInputsType.h"

// The text decoder's state for one run: token and cache-length inputs, the
// key/value caches, the masks, the alignment rows and the prefill caches.
// The model inputs use these arrays without copying. No lock: one decoding
// loop uses an instance at a time.
class DecodingInputs : public DecodingInputsType
{
public:
    DecodingInputs(std::vector<std::int64_t> initialPrompt, MLMultiArray inputIds, MLMultiArray cacheLength,
                   MLMultiArray keyCache, MLMultiArray valueCache, MLMultiArray alignmentWeights,
                   MLMultiArray kvCacheUpdateMask, MLMultiArray decoderKeyPaddingMask, MLMultiArray prefillKeyCache,
                   MLMultiArray prefillValueCache);

    const std::vector<std::int64_t> &initialPrompt() const override { return m_initialPrompt; }
    void setInitialPrompt(std::vector<std::int64_t> prompt) override { m_initialPrompt = std::move(prompt); }
    const MLMultiArray &inputIds() const override { return m_inputIds; }
    void setInputIds(MLMultiArray array) override { m_inputIds = std::move(array); }
    const MLMultiArray &cacheLength() const override { return m_cacheLength; }
    void setCacheLength(MLMultiArray array) override { m_cacheLength = std::move(array); }

    MLMultiArray &keyCache() { return m_keyCache; }
    MLMultiArray &valueCache() { return m_valueCache; }
    MLMultiArray &alignmentWeights() { return m_alignmentWeights; }
    MLMultiArray &kvCacheUpdateMask() { return m_kvCacheUpdateMask; }
    MLMultiArray &decoderKeyPaddingMask() { return m_decoderKeyPaddingMask; }
    MLMultiArray &prefillKeyCache() { return m_prefillKeyCache; }
    MLMultiArray &prefillValueCache() { return m_prefillValueCache; }

    // Returns the masks and the cache length to their state right after the
    // prefill of P positions, over the first N positions; the caches are left
    // alone. N is clamped to 0...S (the masks' length), so a context larger
    // than the masks cannot write past them.
    void reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) override;

private:
    std::vector<std::int64_t> m_initialPrompt;
    MLMultiArray m_inputIds;
    MLMultiArray m_cacheLength;
    MLMultiArray m_keyCache;
    MLMultiArray m_valueCache;
    MLMultiArray m_alignmentWeights;
    MLMultiArray m_kvCacheUpdateMask;
    MLMultiArray m_decoderKeyPaddingMask;
    MLMultiArray m_prefillKeyCache;
    MLMultiArray m_prefillValueCache;
};
