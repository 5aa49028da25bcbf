#pragma once

#include "OCR/OCRManager.h"
#include "Platform/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

class ChunkManager;
class Database;
class FrameStore;
struct FrameRecord;

// Catches up text recognition that the live path missed. A pass runs at start()
// and again 600 seconds after each pass ends: newest first, it recognises every
// frame that was still "pending" 120 seconds before the pass began, from its
// JPEG or from its video chunk, and publishes how many are left. Three failed
// recognitions in a row end a pass early; a frame whose image cannot be loaded
// becomes "failed".
class OCRRetryManager
{
public:
    static constexpr std::chrono::seconds minimumFrameAge{120};
    static constexpr std::chrono::seconds passInterval{600};
    static constexpr int batchSize = 200;
    static constexpr std::chrono::milliseconds perFrameDelay{500};
    static constexpr int maxConsecutiveFailures = 3;

    static OCRRetryManager &shared();
    OCRRetryManager(Database &database, FrameStore &frameStore, ChunkManager &chunkManager,
                    Clock &clock = Clock::system());
    ~OCRRetryManager();
    OCRRetryManager(const OCRRetryManager &) = delete;
    OCRRetryManager &operator=(const OCRRetryManager &) = delete;

    // Passes finished since start(), each counted once its successor is scheduled.
    int passesCompleted() const { return m_passesCompleted; }

    // Starts the backfill thread once; later calls do nothing. Returns at once.
    void start();
    // Ends the backfill thread after the frame at hand (tests, shutdown).
    void stop();

    // One whole pass on the caller's thread.
    void runPass();

private:
    enum class Outcome { recognised, notLoaded, notRecognised };
    Outcome backfillFrame(const FrameRecord &frame);
    void publishRemaining(int remaining);
    // Waits on the clock; ends early when stop() is called.
    void pause(Clock::Duration duration);
    void pauseUntil(Clock::SteadyTime deadline);

    Database &m_database;
    FrameStore &m_frameStore;
    ChunkManager &m_chunkManager;
    Clock &m_clock;
    const OCRManager m_ocrManager{OCRManager::Channel::backfill};

    std::atomic<bool> m_stopping = false;
    std::atomic<int> m_passesCompleted = 0;
    std::mutex m_taskLock; // guards m_task
    std::thread m_task;
};
