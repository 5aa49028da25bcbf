#pragma once

#include "Platform/Core/Bytes.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace Paths {

// The user's home folder: $HOME, else the password database's entry.
std::filesystem::path homeDirectory();

// The user's application data folder: $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path applicationSupportDirectory();

// `path` made absolute, with every link on it resolved and no "." or ".."
// left, as far as it exists; the part that does not exist yet follows as
// written (normalised). Throws FileError (ofLook) when a part of it cannot be
// looked at (a loop of links, a folder that cannot be searched, too many open
// files): what lies there is unknown then, never taken for nothing.
std::filesystem::path resolvedPath(const std::filesystem::path &path);

// A folder only this user can enter, for decrypted copies of sealed files:
// $XDG_RUNTIME_DIR/com.lumora.Lumora, else /tmp/com.lumora.Lumora-<uid>; mode 0700.
// Throws FileError when no such folder can be had safely.
std::filesystem::path privateTemporaryDirectory();

// Writes `bytes` to a new file in the private temporary folder, named by a fresh
// UUID, "." and `extension`; created exclusively with mode 0600. The file is
// removed again when writing fails. Throws FileError.
std::filesystem::path writePrivateTemporaryFile(const Bytes &bytes, const std::string &extension);
// The same for content that comes in pieces: `produce` hands each piece to the
// writer it is given. The file is removed again when `produce` throws, and the
// exception goes on.
using PieceWriter = std::function<void(const std::uint8_t *data, std::size_t size)>;
std::filesystem::path writePrivateTemporaryFile(const std::string &extension,
                                                const std::function<void(const PieceWriter &write)> &produce);

// Removes the decrypted copies last written before `writtenBefore` (a launch
// time: copies of earlier processes) from the private temporary folder; other
// files there (the sockets of running copies) stay.
void removeStalePrivateTemporaryFiles(std::chrono::system_clock::time_point writtenBefore);

} // namespace Paths
