#include "Storage/ChunkManager.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/DateFormatting.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Media/VideoDecoder.h"
#include "Platform/Media/VideoEncoder.h"
#include "Platform/Media/VideoError.h"
#include "Security/AppPaths.h"
#include "Security/FileEncryptor.h"
#include "Storage/ChunkScheduler.h"
#include "Storage/FrameStore.h"

#include <cstdio>

namespace {

// The largest a chunk's file can be. Its frames, one a second of video, are
// coded under a rate ceiling of the encoder's rate with a buffer of one second
// at that rate; the encoder may overshoot the ceiling where even its coarsest
// steps cannot meet it (the first frame, the largest screens), so eight times
// that for every frame of a full chunk, sealed. A larger file is no chunk of
// Lumora's and is refused before it is read.
constexpr std::uint64_t largestChunkFileBytes =
    std::uint64_t(ChunkScheduler::framesPerChunk + 1) * std::uint64_t(VideoEncoder::Settings{}.bitRate / 8) * 8 +
    FileEncryptor::overhead;


std::string orUnknown(const std::string &description)
{
    return description.empty() ? "unknown" : description;
}

std::filesystem::path sealedPath(const std::filesystem::path &plain)
{
    std::filesystem::path path = plain;
    path += ".enc";
    return path;
}

} // namespace

ChunkManager &ChunkManager::shared()
{
    static ChunkManager manager(AppPaths::dataRoot() / "chunks", FrameStore::shared(), FileEncryptor::shared());
    return manager;
}

ChunkManager::ChunkManager(std::filesystem::path baseDirectory, FrameStore &frameStore, FileEncryptor &encryptor)
    : m_baseDirectory(std::move(baseDirectory)), m_frameStore(frameStore), m_encryptor(encryptor)
{
    // Made below the data root without following a link: a link in the chunks
    // folder's place is left as it is (and every chunk then fails).
    try {
        // A data root not made yet is made as its caller named it.
        if (!FileIO::exists(m_baseDirectory.parent_path()))
            FileIO::createPrivateDirectories(m_baseDirectory.parent_path());
        ConfinedFolder(m_baseDirectory.parent_path()).makePrivateFolder(m_baseDirectory.filename());
    } catch (const std::exception &error) {
        Console::print(std::string("ChunkManager: Failed to make the chunks folder: ") + error.what());
    }
}

std::optional<std::string> ChunkManager::encodeFramesToChunk(const std::vector<Frame> &frames,
                                                             TimePoint chunkStartTime,
                                                             std::optional<UnreadableFrame> *unreadableFrame,
                                                             const StopSignal *stop, const PathInUse &isPathInUse)
{
    if (frames.empty())
        return std::nullopt;

    // A frame whose image could not be had ends the chunk.
    const auto load = [&](std::size_t i) -> std::optional<Image> {
        FrameStore::ImageRead read = m_frameStore.readImage(frames[i].imagePath);
        if (read.image)
            return std::move(read.image);
        Console::print(i == 0 ? std::string("ChunkManager: Failed to load first frame")
                              : "ChunkManager: Failed to load frame " + std::to_string(i) + " \u2014 aborting chunk");
        if (unreadableFrame)
            *unreadableFrame = UnreadableFrame{i, read.outcome, read.failure, read.cause};
        return std::nullopt;
    };
    std::optional<Image> firstImage = load(0);
    if (!firstImage)
        return std::nullopt;
    const int width = firstImage->width & ~1;
    const int height = firstImage->height & ~1;

    // The video is written into memory and only its sealed form reaches the
    // disk, so a failure at any step leaves no screen content in the clear.
    std::optional<VideoEncoder> encoder;
    try {
        encoder.emplace(VideoEncoder::Settings{width, height});
    } catch (const VideoError &error) {
        Console::print(std::string("ChunkManager: Error creating chunk: ") + error.what());
        return std::nullopt;
    }
    try {
        encoder->start();
    } catch (const VideoError &error) {
        Console::print("ChunkManager: Failed to start writing: " + orUnknown(error.what()));
        return std::nullopt;
    }

    // Nothing of the chunk has reached the disk yet: its frames stay as they
    // are. Looked at before each of a frame's steps, which on a busy machine
    // take long each at a background priority.
    const auto stopped = [stop](std::size_t i) {
        if (!stop || !stop->isRequested())
            return false;
        Console::print("ChunkManager: Stopped before frame " + std::to_string(i) + " \u2014 dropping the unfinished chunk");
        return true;
    };
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::string index = std::to_string(i);
        if (stopped(i))
            return std::nullopt;
        std::optional<Image> image = i == 0 ? std::move(firstImage) : load(i);
        if (!image)
            return std::nullopt;
        if (stopped(i))
            return std::nullopt;
        const std::optional<Image> picture = createPixelBuffer(std::move(*image), width, height);
        if (!picture) {
            Console::print("ChunkManager: Failed to create pixel buffer for frame " + index + " \u2014 aborting chunk");
            return std::nullopt;
        }
        if (stopped(i))
            return std::nullopt;
        try {
            encoder->append(*picture, std::int64_t(i));
        } catch (const VideoError &) {
            Console::print("ChunkManager: Failed to append frame " + index + " \u2014 aborting chunk");
            return std::nullopt;
        }
    }

    Bytes video;
    try {
        video = encoder->finish();
    } catch (const VideoError &error) {
        Console::print("ChunkManager: Writer failed: " + orUnknown(error.what()));
        return std::nullopt;
    }

    std::optional<std::string> relativePath;
    try {
        relativePath = writeUnderFreeName(m_encryptor.encrypt(video), chunkStartTime, isPathInUse);
    } catch (const ConfinedFileError &error) {
        Console::print(std::string("ChunkManager: Failed to write chunk: ") + error.what());
        return std::nullopt;
    } catch (const std::exception &error) {
        Console::print(std::string("ChunkManager: Failed to encrypt chunk: ") + error.what());
        return std::nullopt;
    }
    if (!relativePath)
        return std::nullopt;
    Console::print("ChunkManager: Successfully created encrypted chunk with " + std::to_string(frames.size()) +
                   " frames at " + *relativePath);
    return relativePath;
}

std::optional<std::string> ChunkManager::writeUnderFreeName(const Bytes &sealed, TimePoint startTime,
                                                            const PathInUse &isPathInUse)
{
    const DateFormatting::LocalDateTime local = DateFormatting::localDateTime(startTime);
    char folder[32];
    std::snprintf(folder, sizeof folder, "%04d/%02d/%02d", local.date.year, local.date.month, local.date.day);
    // The day folder is made and written below the data root without
    // following a link: a link in its place (or in the chunks folder's) fails
    // the chunk rather than leading outside the root.
    const ConfinedFolder dayDirectory =
        ConfinedFolder(m_baseDirectory.parent_path()).makePrivateFolder(m_baseDirectory.filename() / folder);
    char stem[32];
    std::snprintf(stem, sizeof stem, "%02d-%02d-%02d", local.hour, local.minute, local.second);
    char day[32];
    std::snprintf(day, sizeof day, "%d/%02d/%02d/", local.date.year, local.date.month, local.date.day);

    // Two runs can begin at one local time (the clock going back an hour, a
    // change of time zone), and a name can be held by a file that no row names
    // (a run cut short after its write) or by a row whose file is gone: each of
    // those keeps its name, and this chunk takes the next one.
    for (int suffix = 0; suffix <= suffixLimit; ++suffix) {
        const std::string name = std::string(stem) + (suffix == 0 ? "" : "_" + std::to_string(suffix)) + ".mp4";
        const std::string relativePath = day + name;
        if ((isPathInUse && isPathInUse(relativePath)) || dayDirectory.entry(name))
            continue;
        if (dayDirectory.writeFileDurablyIfAbsent(sealedPath(name), sealed, 0600))
            return relativePath;
    }
    Console::print("ChunkManager: No free name for a chunk at " + std::string(day) + stem + ".mp4");
    return std::nullopt;
}

std::shared_ptr<const Image> ChunkManager::extractFrame(const std::string &chunkPath, int frameIndex)
{
    return readFrame(chunkPath, frameIndex).image;
}

ChunkManager::ExtractedFrame ChunkManager::readFrame(const std::string &chunkPath, int frameIndex)
{
    const std::string key = chunkPath + "_" + std::to_string(frameIndex);
    if (std::shared_ptr<const Image> cached = m_frameCache.find(key))
        return {cached};

    // Each extraction reads its own copy of the chunk into memory and decodes
    // it there: concurrent readers share nothing, and no decrypted file exists.
    // The file is reached from the data root without following a link, and
    // something other than a plain file in a chunk's place (a FIFO, a device),
    // a file that has another name too, or a file larger than any chunk, is
    // refused at once: only this chunk's frames fail.
    const std::filesystem::path plain = m_baseDirectory.filename() / chunkPath;
    Bytes video;
    try {
        const ConfinedFolder root(m_baseDirectory.parent_path());
        if (const std::optional<ConfinedFile> file = root.openOwnFileIfPresent(sealedPath(plain), largestChunkFileBytes)) {
            const std::string bytes = file->readAll(largestChunkFileBytes);
            try {
                video = m_encryptor.decrypt(Bytes(bytes.begin(), bytes.end()));
            } catch (const std::exception &error) {
                Console::print(std::string("ChunkManager: Failed to decrypt chunk: ") + error.what());
                // A failure that names no cause marks nothing failed: the
                // frames stay pending, as for one of the moment.
                const std::optional<FailureCause> cause = knownCauseOf(error);
                if (!cause)
                    return {nullptr, true, error.what() + std::string(" (no cause named)"), FailureCause::system};
                return {nullptr, isOfTheMoment(*cause), error.what(), *cause};
            }
        } else if (const std::optional<ConfinedFile> plainFile = root.openOwnFileIfPresent(plain, largestChunkFileBytes)) {
            video = bytesOf(plainFile->readAll(largestChunkFileBytes));
        } else {
            Console::print("ChunkManager: Chunk file not found: " + chunkPath);
            return {};
        }
    } catch (const ConfinedFileError &error) {
        const std::string failure = error.couldNot("read");
        Console::print("ChunkManager: Failed to read chunk: " + failure);
        if (error.isPlanted() || error.kind() == ConfinedFileError::Kind::tooLarge ||
            FrameStore::findsNothingThere(error))
            return {nullptr, false, failure};
        return {nullptr, true, failure, causeOfFailedLook(error.errorNumber())};
    }

    try {
        VideoDecoder decoder(std::move(video));
        auto image = std::make_shared<const Image>(decoder.frameAt(frameIndex));
        m_frameCache.insert(key, image);
        return {image};
    } catch (const VideoError &error) {
        Console::print("ChunkManager: Failed to extract frame " + std::to_string(frameIndex) + " from " +
                       chunkPath + ": " + error.what());
        // Memory or a read that failed now leaves the frame pending; only
        // bytes the decoder refuses fail the chunk's frames.
        return {nullptr, isOfTheMoment(error.failureCause()), error.what(), error.failureCause()};
    }
}

std::optional<Image> ChunkManager::createPixelBuffer(Image image, int width, int height)
{
    if (image.isNull() || width < 1 || height < 1)
        return std::nullopt;
    if (image.width == width && image.height == height)
        return image;
    return ImageIO::scaled(image, width, height);
}

std::shared_ptr<const Image> ChunkManager::FrameCache::find(const std::string &key)
{
    std::lock_guard guard(m_lock);
    const auto found = m_index.find(key);
    if (found == m_index.end())
        return nullptr;
    m_entries.splice(m_entries.begin(), m_entries, found->second);
    return found->second->second;
}

void ChunkManager::FrameCache::insert(const std::string &key, std::shared_ptr<const Image> image)
{
    const auto sizeOf = [](const std::shared_ptr<const Image> &picture) { return picture ? picture->pixels.size() : 0; };
    std::lock_guard guard(m_lock);
    m_bytes += sizeOf(image);
    if (const auto found = m_index.find(key); found != m_index.end()) {
        m_bytes -= sizeOf(found->second->second);
        found->second->second = std::move(image);
        m_entries.splice(m_entries.begin(), m_entries, found->second);
    } else {
        m_entries.emplace_front(key, std::move(image));
        m_index[key] = m_entries.begin();
    }
    // The newest picture always stays, even when it alone is over the byte limit.
    while (m_entries.size() > 1 &&
           (m_entries.size() > std::size_t(cacheCountLimit) || m_bytes > cacheByteLimit)) {
        m_bytes -= sizeOf(m_entries.back().second);
        m_index.erase(m_entries.back().first);
        m_entries.pop_back();
    }
}
