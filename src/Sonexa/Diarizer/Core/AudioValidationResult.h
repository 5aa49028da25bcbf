#pragma once

#include <string>
#include <vector>

// The verdict on a clip of 16 kHz samples.
struct AudioValidationResult
{
    bool isValid = false;
    float durationSeconds = 0;
    std::vector<std::string> issues;
};
