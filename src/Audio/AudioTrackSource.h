#pragma once

#include "Audio/AudioTrackRole.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/RandomAccessSource.h"

#include <filesystem>
#include <memory>
#include <variant>

// One track to load into the player: a file on disk, the bytes of a file held
// in memory, or a file read piece by piece as it plays (a sealed track
// decrypted as it is read, which then is never whole in memory nor plain on
// disk). A source is read by the one track it is loaded into.
struct AudioTrackSource
{
    std::variant<std::filesystem::path, Bytes, std::shared_ptr<RandomAccessSource>> content;
    AudioTrackRole role = AudioTrackRole::mic;
};
