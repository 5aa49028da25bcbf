#pragma once

#include "Audio/AudioTrackRole.h"
#include "Platform/Core/Bytes.h"

#include <filesystem>
#include <variant>

// One track to load into the player: a file on disk, or the bytes of a file held
// in memory (a decrypted sealed track, which then never touches the disk).
struct AudioTrackSource
{
    std::variant<std::filesystem::path, Bytes> content;
    AudioTrackRole role = AudioTrackRole::mic;
};
