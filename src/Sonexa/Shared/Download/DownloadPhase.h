#pragma once

#include <string>
#include <utility>

// What a model download is doing.
struct DownloadPhase
{
    enum class Kind { downloading, compiling, listing };

    Kind kind = Kind::listing;
    // For `downloading`: files fetched so far and files to fetch.
    int completedFiles = 0;
    int totalFiles = 0;
    // For `compiling`: the model being loaded.
    std::string modelName;

    static DownloadPhase downloading(int completedFiles, int totalFiles)
    {
        return {Kind::downloading, completedFiles, totalFiles, {}};
    }
    static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }
    static DownloadPhase listing() { return {Kind::listing, 0, 0, {}}; }

    friend bool operator==(const DownloadPhase &, const DownloadPhase &) = default;
};
