#include "Orvane/Core/DecodingInputs.h"

#include <algorithm>

DecodingInputs::DecodingInputs(std::vector<std::int64_t> initialPrompt, MLMultiArray inputIds, MLMultiArray cacheLength,
                               MLMultiArray keyCache, MLMultiArray valueCache, MLMultiArray alignmentWeights,
                               MLMultiArray kvCacheUpdateMask, MLMultiArray decoderKeyPaddingMask,
                               MLMultiArray prefillKeyCache, MLMultiArray prefillValueCache)
    : m_initialPrompt(std::move(initialPrompt))
    , m_inputIds(std::move(inputIds))
    , m_cacheLength(std::move(cacheLength))
    , m_keyCache(std::move(keyCache))
    , m_valueCache(std::move(valueCache))
    , m_alignmentWeights(std::move(alignmentWeights))
    , m_kvCacheUpdateMask(std::move(kvCacheUpdateMask))
    , m_decoderKeyPaddingMask(std::move(decoderKeyPaddingMask))
    , m_prefillKeyCache(std::move(prefillKeyCache))
    , m_prefillValueCache(std::move(prefillValueCache))
{
}

void DecodingInputs::reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext)
{
    const std::int64_t p = prefilledCacheSize;
    m_cacheLength.setValue(0, static_cast<double>(p));
    const std::int64_t length = std::min(m_kvCacheUpdateMask.count(), m_decoderKeyPaddingMask.count());
    const std::int64_t n = std::clamp<std::int64_t>(maxTokenContext, 0, length);
    if (n == 0)
        return;
    for (std::int64_t i = 0; i < n; ++i)
        m_decoderKeyPaddingMask.setValue(i, i <= p ? 0.0 : -10000.0);
    for (std::int64_t i = 0; i < n; ++i)
        m_kvCacheUpdateMask.setValue(i, 0);
    if (p >= 0)
        m_kvCacheUpdateMask.setValue(std::min(p, n - 1), 1);
}
