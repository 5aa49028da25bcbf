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
    // The listing's id of the file's content ("oid", the version-control id
    // of what the hub keeps for it: a large file's pointer, else its bytes),
    // lower-case hex; empty when it gives none. Any change of the content
    // changes it, also one that keeps the size, so it is part of a file's
    // identity wherever a listing is compared with one seen before.
    std::string contentId;

    friend bool operator==(const RemoteFile &, const RemoteFile &) = default;
};
