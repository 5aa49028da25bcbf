#include "Storage/FrameStore.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/DateFormatting.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Media/ScreenLimits.h"
#include "Security/AppPaths.h"
#include "Security/FileEncryptor.h"
#include "Security/MediaFileNames.h"

#include <cstdint>
#include <cstdio>

namespace {
std::filesystem::path sealedPath(const std::filesystem::path &plain)
{
    std::filesystem::path path = plain;
    path += ".enc";
    return path;
}

// The largest a frame's file can be: the JPEG of the largest screen's
// picture at the stored scale, which takes at worst 3 bytes a pixel and a
// header (the JPEG encoder's own bound for its buffer), sealed. A larger file
// is no frame of Lumora's and is refused before it is read.
constexpr std::uint64_t largestFrameFileBytes =
    std::uint64_t(double(ScreenLimits::maxPixels) * FrameStore::scale * FrameStore::scale) * 3 + 2048 +
    FileEncryptor::overhead;
} // namespace

FrameStore &FrameStore::shared()
{
    static FrameStore store(AppPaths::dataRoot() / "frames", FileEncryptor::shared());
    return store;
}

FrameStore::FrameStore(std::filesystem::path baseDirectory, FileEncryptor &encryptor)
    : m_baseDirectory(std::move(baseDirectory)), m_encryptor(encryptor)
{
    // Made below the data root without following a link: a link in the frames
    // folder's place is left as it is (and every save then fails).
    try {
        // A data root not made yet is made as its caller named it.
        if (!FileIO::exists(m_baseDirectory.parent_path()))
            FileIO::createPrivateDirectories(m_baseDirectory.parent_path());
        ConfinedFolder(m_baseDirectory.parent_path()).makePrivateFolder(m_baseDirectory.filename());
    } catch (const std::exception &error) {
        Console::print(std::string("Failed to make the frames folder: ") + error.what());
    }
}

std::optional<std::string> FrameStore::saveFrame(const Image &image,
                                                 std::chrono::system_clock::time_point timestamp) const
{
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(timestamp.time_since_epoch()).count();
    const int millisecond = int(((milliseconds % 1000) + 1000) % 1000);
    const DateFormatting::LocalDateTime local = DateFormatting::localDateTime(timestamp);

    char day[48];
    std::snprintf(day, sizeof day, "%04d/%02d/%02d", local.date.year, local.date.month, local.date.day);
    char name[64];
    std::snprintf(name, sizeof name, "%02d-%02d-%02d-%03d.jpg", local.hour, local.minute, local.second,
                  millisecond);
    const std::string relativePath = std::string(day) + "/" + name;

    const int width = int(image.width * scale);
    const int height = int(image.height * scale);
    if (width < 1 || height < 1 || image.isNull()) {
        Console::print("Failed to downsample image");
        return std::nullopt;
    }
    const std::optional<Bytes> jpeg = ImageIO::scaledJpeg(image, width, height, jpegQuality);
    if (!jpeg) {
        Console::print("Failed to create JPEG data");
        return std::nullopt;
    }
    try {
        // The day's folder is made and written below the data root without
        // following a link: a link in its place (or in the frames folder's)
        // fails the save rather than leading outside the root.
        const ConfinedFolder dayFolder =
            ConfinedFolder(m_baseDirectory.parent_path()).makePrivateFolder(m_baseDirectory.filename() / day);
        dayFolder.writeFileDurably(std::string(name) + ".enc", m_encryptor.encrypt(*jpeg), 0600);
    } catch (const std::exception &error) {
        Console::print(std::string("Failed to save frame: ") + error.what());
        return std::nullopt;
    }
    return relativePath;
}

std::filesystem::path FrameStore::fullPath(const std::string &relativePath) const
{
    return m_baseDirectory / relativePath;
}

std::optional<ConfinedFolder> FrameStore::openDataRoot() const
{
    try {
        return ConfinedFolder::openIfPresent(m_baseDirectory.parent_path());
    } catch (const ConfinedFileError &) {
        return std::nullopt;
    }
}

std::filesystem::path FrameStore::inDataRoot(const std::string &relativePath) const
{
    return m_baseDirectory.filename() / relativePath;
}

std::optional<Image> FrameStore::loadImage(const std::string &relativePath) const
{
    // Reached from the data root without following a link, and opened only as
    // a plain file with no other name, no larger than any frame (never a FIFO
    // or a device, never a second name of a user's picture): the caller goes
    // on without this frame otherwise.
    const std::optional<ConfinedFolder> root = openDataRoot();
    if (!root)
        return std::nullopt;
    const std::filesystem::path plain = inDataRoot(relativePath);
    try {
        if (const std::optional<ConfinedFile> sealed = root->openOwnFileIfPresent(sealedPath(plain), largestFrameFileBytes)) {
            const std::string bytes = sealed->readAll(largestFrameFileBytes);
            Bytes image;
            try {
                image = m_encryptor.decrypt(Bytes(bytes.begin(), bytes.end()));
            } catch (const std::exception &error) {
                Console::print(std::string("Failed to decrypt frame: ") + error.what());
                return std::nullopt;
            }
            return ImageIO::decode(image);
        }
        // A frame without a file of its own is no news; one that cannot be read is.
        if (const std::optional<ConfinedFile> file = root->openOwnFileIfPresent(plain, largestFrameFileBytes))
            return ImageIO::decode(bytesOf(file->readAll(largestFrameFileBytes)));
    } catch (const ConfinedFileError &error) {
        Console::print("Failed to read frame: " + error.couldNot("read"));
    }
    return std::nullopt;
}

bool FrameStore::imageExists(const std::string &relativePath) const
{
    const std::optional<ConfinedFolder> root = openDataRoot();
    if (!root)
        return false;
    const std::filesystem::path plain = inDataRoot(relativePath);
    try {
        return root->entry(sealedPath(plain)).has_value() || root->entry(plain).has_value();
    } catch (const ConfinedFileError &) {
        return false; // behind a link: none of this root's
    }
}

bool FrameStore::deleteFrame(const std::string &relativePath) const
{
    using MediaFileNames::Folder;
    const std::optional<ConfinedFolder> root = openDataRoot();
    if (!root)
        return false;
    // Only a plain file, reached without following a link: a day folder that
    // leads outside the data root loses nothing there.
    using Outcome = MediaFileNames::Removal::Outcome;
    const MediaFileNames::Removal sealed = MediaFileNames::removeNamedFile(*root, Folder::frames, relativePath + ".enc");
    if (!sealed.reason.empty())
        Console::print("Failed to delete encrypted frame: " + sealed.reason);
    const MediaFileNames::Removal plain = MediaFileNames::removeNamedFile(*root, Folder::frames, relativePath);
    if (!plain.reason.empty())
        Console::print("Failed to delete frame: " + plain.reason);
    return sealed.outcome == Outcome::removed || plain.outcome == Outcome::removed;
}
