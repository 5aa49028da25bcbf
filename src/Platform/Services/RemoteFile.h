#pragma once

#include <cstdint>
#include <string>

// One file of a repository listing.
struct RemoteFile
{
    // Relative to the repository root, as the hub reports it, "/" between folders.
    std::string path;
    // In bytes as the hub reports it; -1 when the listing gives no whole number.
    std::int64_t size = -1;
    // The SHA-256 of the content in lower-case hex, as the listing's large-file
    // entry gives it; empty when it gives none.
    std::string sha256;

    friend bool operator==(const RemoteFile &, const RemoteFile &) = default;
};
