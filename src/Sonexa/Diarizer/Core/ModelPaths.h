#pragma once

#include <filesystem>

// Where the two compiled diarization models lie.
struct ModelPaths
{
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};
