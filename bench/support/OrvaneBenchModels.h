#pragma once

#include "Support/OrvaneFixture/OrvaneFixture.h"

#include <cstdint>
#include <vector>

// The sizes and decoder scripts of the pipeline benchmarks' base-sized models.
namespace OrvaneBenchModels {

inline OrvaneFixtureSize baseSize()
{
    OrvaneFixtureSize size = OrvaneFixtureSize::base();
    size.vocabularySize = 51865;
    return size;
}

// Language, task, the first timestamp, `textTokens` text tokens, the closing
// timestamp when `closed`, end-of-text.
inline std::vector<std::int64_t> script(std::size_t textTokens, bool closed = true)
{
    std::vector<std::int64_t> tokens{50259, 50359, 50364};
    for (std::size_t i = 0; i < textTokens; ++i)
        tokens.push_back(std::int64_t(1000 + (i * 37) % 5000));
    if (closed)
        tokens.push_back(50364 + 1500);
    tokens.push_back(50257);
    return tokens;
}

} // namespace OrvaneBenchModels
