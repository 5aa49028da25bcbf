#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One word's timing inside a segment.
struct WordTiming
{
    std::string word;
    std::vector<std::int64_t> tokens;
    float start = 0;
    float end = 0;
    float probability = 0;

    float duration() const { return end - start; }
    bool operator==(const WordTiming &) const = default;
};
