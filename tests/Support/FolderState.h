#pragma once

#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

// Every file, folder and link below `folder` (the folder itself as ""), by its
// path relative to `folder`, as lstat sees it: its mode and, for a plain file,
// the SHA-256 of its bytes. Two states are equal when nothing there changed
// byte for byte or mode for mode.
inline std::map<std::string, std::string> folderState(const std::filesystem::path &folder)
{
    std::map<std::string, std::string> seen;
    const auto note = [&](const std::filesystem::path &path) {
        struct stat status{};
        if (::lstat(path.c_str(), &status) != 0)
            return;
        std::string state = "mode " + std::to_string(status.st_mode);
        if (S_ISREG(status.st_mode)) {
            const Bytes bytes = FileIO::readFile(path, UINT64_MAX);
            const Crypto::Digest digest = Crypto::sha256(bytes.data(), bytes.size());
            state += " sha " + Crypto::toHex(digest.data(), digest.size());
        }
        seen[path.lexically_relative(folder).generic_string()] = state;
    };
    note(folder);
    for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::recursive_directory_iterator();
         ++it)
        note(it->path());
    return seen;
}
