#pragma once

#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileDescriptor.h"

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// What a folder holds, entry by entry, as a test compares it before and after
// the program ran: each entry's kind and mode, a file's SHA-256 and a link's
// target. Links are looked at, never followed; "." names the folder itself.
inline std::map<std::string, std::string> folderState(const std::filesystem::path &folder)
{
    std::map<std::string, std::string> state;
    const auto describe = [](const std::filesystem::path &path) -> std::string {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0)
            return "missing";
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(status.st_mode & 07777));
        if (S_ISLNK(status.st_mode))
            return std::string("link to ") + std::filesystem::read_symlink(path).string();
        if (S_ISDIR(status.st_mode))
            return std::string("folder ") + mode;
        if (!S_ISREG(status.st_mode))
            return std::string("other ") + mode;
        const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        const Crypto::Digest digest = Crypto::sha256OfDescriptor(file.get());
        return std::string("file ") + mode + " " + Crypto::toHex(digest.data(), digest.size());
    };
    state["."] = describe(folder);
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        state[it->path().lexically_relative(folder).string()] = describe(it->path());
    return state;
}
