#pragma once

#include "Platform/ML/MLMultiArray.h"

#include <cstdint>
#include <vector>

// A step of the decoding loop that forbids tokens before sampling: it sets
// chosen logits of the next position (half precision, shape [1, 1, V]) to
// negative infinity in place, never raises one, and returns the same array.
class LogitsFiltering
{
public:
    virtual ~LogitsFiltering() = default;
    // `tokens` is the decoding so far, from the first prompt token on.
    virtual MLMultiArray filterLogits(MLMultiArray logits, const std::vector<std::int64_t> &tokens) const = 0;
};
