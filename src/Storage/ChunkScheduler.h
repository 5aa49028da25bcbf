#pragma once

#include "Platform/Core/Clock.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/PeriodicPass.h"
#include "Storage/ChunkManager.h"
#include "Storage/Database.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class FrameStore;

// Packs frames that are no longer fresh into sealed video chunks: 30 seconds
// after start() and then every 300 seconds, one pass takes up to 500 of the
// oldest unpacked frames, groups them by image size into runs of at most 120,
// writes one chunk per run, points the frames at it and deletes their JPEGs. A
// frame whose image is gone (nothing at either of its names) loses its row; one
// whose image could not be looked at or read now is left out of this pass with
// its file and row as they are, and packed at a later one; one whose image is
// refused (its bytes, or what lies in its place) is left out of every later
// selection in this process, file and row as they are. Each pass first removes
// the images of frames already packed (a deletion cut short by a crash).
//
// Threads: the passes run on the scheduler's own threads. start(), stop() and
// runChunkingPass() belong to the owner (the main thread, one call at a time);
// isChunking() may be asked from any thread; performChunking() runs on its caller.
class ChunkScheduler
{
public:
    using FrameCandidate = Database::UnchunkedFrame;

    static constexpr std::chrono::seconds chunkingDelay{900};
    static constexpr std::chrono::seconds pendingOCRHoldback{86'400};
    static constexpr std::chrono::seconds firstPassDelay{30};
    static constexpr std::chrono::seconds passInterval{300};
    static constexpr int framesPerPass = 500;
    static constexpr int framesPerChunk = 120;

    static ChunkScheduler &shared();
    ChunkScheduler(Database &database, ChunkManager &chunkManager, FrameStore &frameStore,
                   Clock &clock = Clock::system());
    ~ChunkScheduler();
    ChunkScheduler(const ChunkScheduler &) = delete;
    ChunkScheduler &operator=(const ChunkScheduler &) = delete;

    // Schedules the passes on a thread of their own; later calls do nothing.
    void start();
    // Ends the schedule and returns once a running pass has ended: it stops
    // before the next frame of the chunk at hand and drops that chunk, so that
    // every frame is either packed or untouched. Idempotent; the destructor calls it.
    void stop();
    // stop() waiting no longer than `deadline`: whether the pass has ended.
    bool stop(std::chrono::steady_clock::time_point deadline);
    // What stop() does without the wait.
    void requestStop() { m_passes.requestStop(); }

    // Starts one pass on its own thread unless one is running; returns at once.
    void runChunkingPass();
    bool isChunking() const { return m_passes.isPassRunning(); }

    // One whole pass on the caller's thread; it too ends early after stop().
    void performChunking();

    // Runs of frames of one stored size, each in time order and at most framesPerChunk long.
    static std::vector<std::vector<FrameCandidate>> groupFramesIntoChunks(const std::vector<FrameCandidate> &frames);

private:
    // The frames of one pass whose image could not be looked at or read now:
    // kept, and said once at the end of the pass with the first failure's words.
    struct FramesPutOff
    {
        std::set<std::int64_t> ids;
        int count = 0;
        std::string firstFailure;
        FailureCause cause = FailureCause::system;
        void add(std::int64_t id, const std::string &failure, FailureCause why);
    };

    void performChunking(const StopSignal &stop);
    void encodeChunk(const std::vector<FrameCandidate> &run, const StopSignal &stop, FramesPutOff &putOff);
    std::optional<std::string> encodeRun(const std::vector<FrameCandidate> &valid,
                                         std::optional<ChunkManager::UnreadableFrame> &unreadable,
                                         const StopSignal &stop);
    // Encodes the frames, leaving out (and dropping from `valid`) those whose
    // image cannot be read; the chunk's path, or none.
    std::optional<std::string> encodeReadable(std::vector<FrameCandidate> &valid, const StopSignal &stop,
                                              FramesPutOff &putOff);
    // Stores the chunk with every frame pointing at it, then removes the frames'
    // images; whether it did. A chunk not kept loses its file; the frames found
    // deleted by then are added to `gone`.
    bool commitChunk(const std::vector<FrameCandidate> &valid, const std::string &chunkPath,
                     std::vector<std::int64_t> &gone);

    Database &m_database;
    ChunkManager &m_chunkManager;
    FrameStore &m_frameStore;
    Clock &m_clock;
    mutable std::mutex m_unreadableLock; // guards m_unreadable and m_putOff
    // Frames whose image was refused in this process: never selected again.
    std::set<std::int64_t> m_unreadable;
    // Frames the last pass could not look at or read now: selected again only
    // where the frames behind them leave room, so that a folder that cannot be
    // read for long never holds back the packing of the others.
    std::set<std::int64_t> m_putOff;
    PeriodicPass m_passes; // last: its threads end before the fields they use go
};
