#pragma once

#include "Platform/ML/MLMultiArray.h"

#include <optional>

// The decoder's cache arrays, carried in a prediction output and a result.
struct DecodingCache
{
    std::optional<MLMultiArray> keyCache;
    std::optional<MLMultiArray> valueCache;
    std::optional<MLMultiArray> alignmentWeights;
};
