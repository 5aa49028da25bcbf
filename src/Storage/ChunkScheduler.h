#pragma once

#include "Platform/Clock.h"
#include "Storage/Database.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

class ChunkManager;
class FrameStore;

// Packs frames that are no longer fresh into sealed video chunks: 30 seconds
// after start() and then every 300 seconds, one pass takes up to 500 of the
// oldest unpacked frames, groups them by image size into runs of at most 120,
// writes one chunk per run, points the frames at it and deletes their JPEGs.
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
    // Ends the schedule and waits for a running pass (which stops between runs).
    void stop();

    // Starts one pass on its own thread unless one is running; returns at once.
    void runChunkingPass();
    bool isChunking() const { return m_isChunking; }

    // One whole pass on the caller's thread.
    void performChunking();

    // Runs of frames of one stored size, each in time order and at most framesPerChunk long.
    static std::vector<std::vector<FrameCandidate>> groupFramesIntoChunks(const std::vector<FrameCandidate> &frames);

private:
    void encodeChunk(const std::vector<FrameCandidate> &run);
    void scheduleLoop(Clock::SteadyTime started);

    Database &m_database;
    ChunkManager &m_chunkManager;
    FrameStore &m_frameStore;
    Clock &m_clock;

    std::atomic<bool> m_isChunking = false;
    std::atomic<bool> m_stopping = false;
    std::mutex m_threadLock; // guards both threads' handles
    std::thread m_scheduleThread;
    std::thread m_passThread;
};
