#pragma once

#include "Platform/Media/Image.h"
#include "Storage/FrameStore.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class FileEncryptor;
class StopSignal;

// Writes runs of stored frames into sealed H.264 video chunks and reads single
// frames back out of them. A chunk lives at "<chunks>/yyyy/MM/dd/HH-mm-ss.mp4.enc"
// (local time of its first frame), or at "HH-mm-ss_N.mp4.enc" (N = 1, 2, …) when
// that name is taken: a chunk never replaces another. Frame i of a chunk is
// shown at second i.
class ChunkManager
{
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // One frame to pack: its image as the frame store knows it, and its time.
    struct Frame
    {
        std::string imagePath;
        TimePoint timestamp;
    };

    // Whether a chunk's row already names this relative path (its file may be gone).
    using PathInUse = std::function<bool(const std::string &chunkPath)>;

    static constexpr int cacheCountLimit = 50;
    // The names a chunk may take in its day folder for one start time: the plain
    // one and this many with a suffix.
    static constexpr int suffixLimit = 999;
    // Pictures of large screens are big: the cache also stops at this many bytes.
    static constexpr std::size_t cacheByteLimit = std::size_t(256) * 1024 * 1024;

    static ChunkManager &shared();
    ChunkManager(std::filesystem::path baseDirectory, FrameStore &frameStore, FileEncryptor &encryptor);
    virtual ~ChunkManager() = default;
    ChunkManager(const ChunkManager &) = delete;
    ChunkManager &operator=(const ChunkManager &) = delete;

    // The "chunks" folder in the data root.
    const std::filesystem::path &baseDirectory() const { return m_baseDirectory; }

    // Packs the frames, in order, into one sealed chunk named after chunkStartTime.
    // Gives the chunk's relative path (without ".enc"), or nothing when no sealed
    // chunk was made; the reason has then been printed and nothing unsealed is left.
    // The chunk takes the first name that no file holds and, when `isPathInUse`
    // is given, that no chunk row names; the file is created under it in the
    // same step that finds it free, so nothing that was there is ever replaced.
    // When the chunk failed because a frame's image could not be had, that
    // frame goes to `unreadableFrame` (when given), with what its read found
    // (FrameStore::readImage). A `stop` that is requested ends the encoding
    // before the next frame, and no chunk is made.
    struct UnreadableFrame
    {
        std::size_t position = 0;
        FrameStore::ImageRead::Outcome outcome = FrameStore::ImageRead::Outcome::refused;
        std::string failure;
        FailureCause cause = FailureCause::content;
    };
    virtual std::optional<std::string> encodeFramesToChunk(const std::vector<Frame> &frames, TimePoint chunkStartTime,
                                                           std::optional<UnreadableFrame> *unreadableFrame = nullptr,
                                                           const StopSignal *stop = nullptr,
                                                           const PathInUse &isPathInUse = {});

    // The picture of one frame of a chunk, at the video's pixel size, or nothing
    // (at once when the chunk's file is not a plain file of one name).
    // Safe to call from several threads at once, also for the same chunk.
    virtual std::shared_ptr<const Image> extractFrame(const std::string &chunkPath, int frameIndex);

    // extractFrame() that says why there is no picture: `isOfTheMoment` when
    // the chunk could not be looked at or read now (what lies there is
    // unknown), else the chunk is gone or refused (its bytes, or what lies in
    // its place).
    struct ExtractedFrame
    {
        std::shared_ptr<const Image> image;
        bool isOfTheMoment = false;
        std::string failure;
        FailureCause cause = FailureCause::content;
    };
    ExtractedFrame readFrame(const std::string &chunkPath, int frameIndex);

private:
    // Writes the sealed chunk under the first free name for `startTime` and gives
    // its relative path; nothing when every name is taken. Throws
    // ConfinedFileError when the day folder cannot be made or written below
    // the data root without following a link.
    std::optional<std::string> writeUnderFreeName(const Bytes &sealed, TimePoint startTime,
                                                  const PathInUse &isPathInUse);
    // The image drawn to fill exactly width x height pixels.
    static std::optional<Image> createPixelBuffer(Image image, int width, int height);

    // The most recently used extracted pictures, at most cacheCountLimit of them
    // and at most cacheByteLimit bytes of pixels.
    class FrameCache
    {
    public:
        std::shared_ptr<const Image> find(const std::string &key);
        void insert(const std::string &key, std::shared_ptr<const Image> image);

    private:
        using Entry = std::pair<std::string, std::shared_ptr<const Image>>;
        std::mutex m_lock; // guards both members
        std::list<Entry> m_entries; // most recent first
        std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
        std::size_t m_bytes = 0;
    };

    std::filesystem::path m_baseDirectory;
    FrameStore &m_frameStore;
    FileEncryptor &m_encryptor;
    FrameCache m_frameCache;
};
