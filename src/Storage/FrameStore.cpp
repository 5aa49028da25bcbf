#include "Storage/FrameStore.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/DateFormatting.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Media/ScreenLimits.h"
#include "Security/AppPaths.h"
#include "Security/FileEncryptor.h"

#include <cerrno>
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
    FileIO::createPrivateDirectories(m_baseDirectory);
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

std::optional<Image> FrameStore::loadImage(const std::string &relativePath) const
{
    const std::filesystem::path plain = fullPath(relativePath);
    const std::filesystem::path sealed = sealedPath(plain);
    // Something other than a plain file in a frame's place (a FIFO, a device),
    // or a file larger than any frame, is refused at once by FileIO: the
    // caller goes on without this frame.
    if (FileIO::exists(sealed)) {
        Bytes bytes;
        try {
            bytes = m_encryptor.decrypt(FileIO::readFile(sealed, largestFrameFileBytes));
        } catch (const FileError &error) {
            Console::print(std::string("Failed to read frame: ") + error.what());
            return std::nullopt;
        } catch (const std::exception &error) {
            Console::print(std::string("Failed to decrypt frame: ") + error.what());
            return std::nullopt;
        }
        return ImageIO::decode(bytes);
    }
    try {
        return ImageIO::decode(FileIO::readFile(plain, largestFrameFileBytes));
    } catch (const FileError &error) {
        // A frame without a file of its own is no news; one that cannot be read is.
        if (error.errorNumber() != ENOENT)
            Console::print(std::string("Failed to read frame: ") + error.what());
        return std::nullopt;
    }
}

bool FrameStore::imageExists(const std::string &relativePath) const
{
    const std::filesystem::path plain = fullPath(relativePath);
    return FileIO::exists(sealedPath(plain)) || FileIO::exists(plain);
}

bool FrameStore::deleteFrame(const std::string &relativePath) const
{
    const std::filesystem::path plain = fullPath(relativePath);
    const std::filesystem::path sealed = sealedPath(plain);
    bool removed = false;
    std::string error;
    if (FileIO::exists(sealed)) {
        if (FileIO::removeFile(sealed, &error))
            removed = true;
        else
            Console::print("Failed to delete encrypted frame: " + error);
    }
    if (FileIO::exists(plain)) {
        if (FileIO::removeFile(plain, &error))
            removed = true;
        else
            Console::print("Failed to delete frame: " + error);
    }
    return removed;
}
