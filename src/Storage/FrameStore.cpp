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
    return ConfinedFolder::openIfPresent(m_baseDirectory.parent_path());
}

std::filesystem::path FrameStore::inDataRoot(const std::string &relativePath) const
{
    return m_baseDirectory.filename() / relativePath;
}

bool FrameStore::findsNothingThere(const ConfinedFileError &error)
{
    if (error.isPlanted())
        return true;
    if (error.errorNumber() != 0)
        return !error.isFailedLook();
    return error.kind() == ConfinedFileError::Kind::missing || error.kind() == ConfinedFileError::Kind::notFolder;
}

FrameStore::ImageLook FrameStore::lookAtImage(const std::string &relativePath) const
{
    using Answer = ImageLook::Answer;
    try {
        return {imageExists(relativePath) ? Answer::there : Answer::nothingThere};
    } catch (const ConfinedFileError &error) {
        return {Answer::couldNotLook, error.couldNot("look at"), causeOfFailedLook(error.errorNumber())};
    }
}

bool FrameStore::imageExists(const std::string &relativePath) const
{
    try {
        const std::optional<ConfinedFolder> root = openDataRoot();
        if (!root)
            return false;
        const std::filesystem::path plain = inDataRoot(relativePath);
        return root->entry(sealedPath(plain)).has_value() || root->entry(plain).has_value();
    } catch (const ConfinedFileError &error) {
        if (findsNothingThere(error))
            return false;
        throw;
    }
}

FrameStore::ImageRead FrameStore::readImage(const std::string &relativePath) const
{
    using Outcome = ImageRead::Outcome;
    // Reached from the data root without following a link, and opened only as
    // a plain file with no other name, no larger than any frame (never a FIFO
    // or a device, never a second name of a user's picture).
    ImageRead read;
    Bytes bytes;
    bool isSealed = false;
    try {
        const std::optional<ConfinedFolder> root = openDataRoot();
        if (!root)
            return read;
        const std::filesystem::path plain = inDataRoot(relativePath);
        std::optional<ConfinedFile> file = root->openOwnFileIfPresent(sealedPath(plain), largestFrameFileBytes);
        isSealed = file.has_value();
        if (!file)
            file = root->openOwnFileIfPresent(plain, largestFrameFileBytes);
        if (!file)
            return read;
        bytes = bytesOf(file->readAll(largestFrameFileBytes));
    } catch (const ConfinedFileError &error) {
        if (error.isPlanted() || error.kind() == ConfinedFileError::Kind::tooLarge) {
            read.outcome = Outcome::refused;
            read.failure = error.couldNot("read");
            Console::print("Failed to read frame: " + read.failure);
            return read;
        }
        if (findsNothingThere(error))
            return read;
        read.outcome = Outcome::unreadable;
        read.failure = error.couldNot("read");
        read.cause = causeOfFailedLook(error.errorNumber());
        return read;
    }
    if (isSealed) {
        try {
            bytes = m_encryptor.decrypt(bytes);
        } catch (const std::exception &error) {
            // Memory, or the cipher's own failure, may pass; bytes or a key refused do not.
            // One that names no cause refuses nothing: the frame stays
            // pending, as for one of the moment.
            const std::optional<FailureCause> cause = knownCauseOf(error);
            read.cause = cause.value_or(FailureCause::system);
            read.outcome = !cause || isOfTheMoment(*cause) ? Outcome::unreadable : Outcome::refused;
            read.failure = std::string("Could not decrypt frame ") + relativePath + ": " + error.what();
            if (read.outcome == Outcome::refused)
                Console::print(std::string("Failed to decrypt frame: ") + error.what());
            return read;
        }
    }
    read.image = ImageIO::decode(bytes);
    if (!read.image) {
        read.outcome = Outcome::refused;
        read.failure = "Could not decode frame " + relativePath;
        return read;
    }
    read.outcome = Outcome::loaded;
    return read;
}

std::optional<Image> FrameStore::loadImage(const std::string &relativePath) const
{
    return readImage(relativePath).image;
}

bool FrameStore::deleteFrame(const std::string &relativePath) const
{
    using MediaFileNames::Folder;
    std::optional<ConfinedFolder> root;
    try {
        root = openDataRoot();
    } catch (const ConfinedFileError &error) {
        Console::print("Failed to delete frame: " + error.couldNot("open"));
        return false;
    }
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
