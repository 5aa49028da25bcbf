#pragma once

#include "Platform/ML/MLMultiArray.h"

#include <cstdint>
#include <vector>

// The decoder inputs as the decoding loop sees them.
class DecodingInputsType
{
public:
    virtual ~DecodingInputsType() = default;
    virtual const std::vector<std::int64_t> &initialPrompt() const = 0;
    virtual void setInitialPrompt(std::vector<std::int64_t> prompt) = 0;
    virtual const MLMultiArray &inputIds() const = 0;
    virtual void setInputIds(MLMultiArray array) = 0;
    virtual const MLMultiArray &cacheLength() const = 0;
    virtual void setCacheLength(MLMultiArray array) = 0;
    virtual void reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) = 0;
};
