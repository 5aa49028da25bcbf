#pragma once

#include <cstdint>
#include <string>

// How far the running model download has come.
struct ModelDownloadProgress
{
    std::string modelId;
    // Fraction complete, 0 to 1.
    double progress = 0;
    std::int64_t downloadedBytes = 0;
    std::int64_t totalBytes = 0;

    friend bool operator==(const ModelDownloadProgress &, const ModelDownloadProgress &) = default;
};
