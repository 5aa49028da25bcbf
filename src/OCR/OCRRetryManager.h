#pragma once

#include "OCR/OCRManager.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/PeriodicPass.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class ChunkManager;
class Database;
class FrameStore;
struct FrameRecord;

// Catches up text recognition that the live path missed. A pass runs at start()
// and again 600 seconds after each pass ends: newest first, it recognises every
// frame that was still "pending" 120 seconds before the pass began, from its
// JPEG or from its video chunk, and publishes how many are left. Three failed
// recognitions in a row end a pass early. A frame whose image is gone or
// refused (its bytes read whole and refused) becomes "failed", unless it was
// packed into a chunk meanwhile (it is read from there) or deleted (it is
// passed over); one whose image could not be read now stays "pending" and is
// recognised at a later pass, the pass saying once how many it left so.
//
// Threads: the passes run on the backfill's own thread. start() and stop() belong
// to the owner (the main thread, one call at a time); passesCompleted() may be
// asked from any thread; runPass() runs on its caller.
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

    // Passes finished by the backfill's thread, each counted once its successor is scheduled.
    int passesCompleted() const { return m_passes.passesCompleted(); }

    // Starts the backfill thread once; later calls do nothing. Returns at once.
    void start();
    // Ends the backfill and returns once its thread has ended: a pause between
    // frames ends at once, a frame being recognised is finished and its outcome
    // written first. Idempotent; the destructor calls it.
    void stop();
    // stop() waiting no longer than `deadline`: whether the pass has ended.
    bool stop(std::chrono::steady_clock::time_point deadline);
    // Asks a running pass to end at its next frame without waiting for it.
    void requestStop();

    // One whole pass on the caller's thread; it too ends early after stop().
    void runPass();

private:
    enum class Outcome { recognised, notLoaded, notReadNow, notRecognised, gone };
    // The frame's picture from its chunk or its JPEG, as its row names it; null
    // when it cannot be had, and then whether that may pass, and why.
    struct Picture
    {
        std::shared_ptr<const Image> image;
        bool isOfTheMoment = false;
        std::string failure;
        // None when the failure named none.
        std::optional<FailureCause> cause = FailureCause::content;
    };
    void runPass(const StopSignal &stop);
    // `notReadNow` says why in `failure`.
    Outcome backfillFrame(const FrameRecord &frame, std::string &failure);
    Picture loadPicture(const FrameRecord &frame);
    void publishRemaining(int remaining);

    Database &m_database;
    FrameStore &m_frameStore;
    ChunkManager &m_chunkManager;
    Clock &m_clock;
    const OCRManager m_ocrManager{OCRManager::Channel::backfill};
    PeriodicPass m_passes; // last: its thread ends before the fields it uses go
};
