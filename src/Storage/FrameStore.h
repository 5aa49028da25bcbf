#pragma once

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Media/Image.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

class FileEncryptor;

// Owner of the "frames" folder: stores each kept frame as a sealed JPEG at 0.8 of
// its size, in a folder per local calendar day, and hands back its relative path.
class FrameStore
{
public:
    static FrameStore &shared();
    FrameStore(std::filesystem::path baseDirectory, FileEncryptor &encryptor);
    virtual ~FrameStore() = default;

    const std::filesystem::path &baseDirectory() const { return m_baseDirectory; }

    // "yyyy/MM/dd/HH-mm-ss-SSS.jpg" (local time), or nothing when not stored.
    std::optional<std::string> saveFrame(const Image &image, std::chrono::system_clock::time_point timestamp) const;
    std::filesystem::path fullPath(const std::string &relativePath) const;
    // The frame's picture; nothing when its file is missing, cannot be opened or
    // decoded, is not a plain file (a FIFO or a device in its place is refused
    // at once, never waited on) or has another name too (never read).
    std::optional<Image> loadImage(const std::string &relativePath) const;
    bool imageExists(const std::string &relativePath) const;
    // Removes the sealed and the plain file; true when one was removed.
    virtual bool deleteFrame(const std::string &relativePath) const;

    static constexpr double scale = 0.8;
    static constexpr int jpegQuality = 85;

private:
    // The data root, the folder of the frames folder; none when it cannot be opened.
    std::optional<ConfinedFolder> openDataRoot() const;
    // The frame's file relative to the data root.
    std::filesystem::path inDataRoot(const std::string &relativePath) const;

    std::filesystem::path m_baseDirectory;
    FileEncryptor &m_encryptor;
};
