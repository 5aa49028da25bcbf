#pragma once

#include "Platform/Core/FileDescriptor.h"

#include <filesystem>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// A tree planted in a folder, far deeper than any of Lumora's: a chain of
// `depth` folders all named `name`, each holding the files `files` of
// `fileBytes` bytes each (empty by default). It
// is made and removed one folder at a time from its top, so that no path to
// its bottom is ever spelled out (it may be longer than a path may be);
// removed when this goes.
class PlantedTree
{
public:
    PlantedTree(const std::filesystem::path &parent, std::string name, int depth, std::vector<std::string> files,
                std::size_t fileBytes = 0);
    ~PlantedTree();
    PlantedTree(const PlantedTree &) = delete;
    PlantedTree &operator=(const PlantedTree &) = delete;

    // Whether every folder and file of it is still there, and nothing more below its bottom.
    bool isWhole() const;

    // Runs `work` in a child process that may hold at most `descriptors` open
    // files; its wait status (a clean end is a normal exit with the status
    // `work` returned).
    static int runInChild(const std::function<int()> &work, int descriptors);

private:
    void plant();

    FileDescriptor m_parent;
    std::string m_name;
    int m_depth;
    std::vector<std::string> m_files;
    std::size_t m_fileBytes = 0;
};
