#include "OCR/OCRRetryManager.h"

#include "OCR/OCRStatus.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/SchedulingPriority.h"
#include "Storage/ChunkManager.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"
#include "Storage/Records.h"

#include <algorithm>
#include <limits>
#include <memory>

OCRRetryManager &OCRRetryManager::shared()
{
    static OCRRetryManager manager(Database::shared(), FrameStore::shared(), ChunkManager::shared());
    return manager;
}

OCRRetryManager::OCRRetryManager(Database &database, FrameStore &frameStore, ChunkManager &chunkManager,
                                 Clock &clock)
    : m_database(database), m_frameStore(frameStore), m_chunkManager(chunkManager), m_clock(clock),
      m_passes({.firstDelay = {}, .interval = passInterval, .rhythm = PeriodicPass::Rhythm::afterEachPass},
               [this](const StopSignal &stop) { runPass(stop); }, clock)
{
}

OCRRetryManager::~OCRRetryManager()
{
    stop();
}

void OCRRetryManager::start()
{
    m_passes.start();
}

void OCRRetryManager::stop()
{
    m_passes.stop();
}

bool OCRRetryManager::stop(std::chrono::steady_clock::time_point deadline)
{
    return m_passes.stopBy(deadline);
}

void OCRRetryManager::requestStop()
{
    m_passes.requestStop();
}

void OCRRetryManager::publishRemaining(int remaining)
{
    OCRStatus::shared().postBackfillRemaining(remaining);
}

void OCRRetryManager::runPass()
{
    runPass(m_passes.stopSignal());
}

void OCRRetryManager::runPass(const StopSignal &stop)
{
    // A background pass on a thread of its own: it runs below the interface.
    SchedulingPriority::lowerCurrentThreadToUtility();
    const Database::Date cutoff = m_clock.now() - minimumFrameAge;
    const int remaining = m_database.getPendingOCRFrameCount(cutoff);
    publishRemaining(std::max(remaining, 0));

    int processed = 0;
    int failed = 0;
    int failuresInARow = 0;
    // Frames whose image could not be read now: pending still, said once.
    int notReadNow = 0;
    std::string firstNotRead;
    // Frames are visited by id downwards, a batch at a time (keyset paging), so
    // frames that leave "pending" meanwhile never shift the later batches.
    std::vector<FrameRecord> batch;
    if (!stop.isRequested())
        batch = m_database.getPendingOCRFrames(std::numeric_limits<std::int64_t>::max(), cutoff, batchSize);
    while (!batch.empty() && !stop.isRequested()) {
        if (processed == 0 && failed == 0)
            Console::print("OCRRetryManager: Backfilling OCR for pending frames, starting at frame " +
                           std::to_string(batch.front().id));
        for (const FrameRecord &frame : batch) {
            if (stop.isRequested())
                break;
            std::string failure;
            switch (backfillFrame(frame, failure)) {
            case Outcome::gone:
                break;
            case Outcome::notReadNow:
                if (notReadNow++ == 0)
                    firstNotRead = failure;
                break;
            case Outcome::notLoaded:
                ++failed;
                publishRemaining(std::max(remaining - processed - failed, 0));
                break;
            case Outcome::notRecognised:
                if (++failuresInARow >= maxConsecutiveFailures) {
                    Console::print("OCRRetryManager: OCR unavailable, pausing backfill after " +
                                   std::to_string(processed) + " frames");
                    return;
                }
                break;
            case Outcome::recognised:
                ++processed;
                publishRemaining(std::max(remaining - processed - failed, 0));
                if (processed % 500 == 0)
                    Console::print("OCRRetryManager: Backfilled " + std::to_string(processed) + " frames (failed: " +
                                   std::to_string(failed) + "), now at " + frame.createdAt);
                stop.sleepFor(m_clock, perFrameDelay);
                failuresInARow = 0;
                break;
            }
        }
        if (stop.isRequested())
            break;
        batch = m_database.getPendingOCRFrames(batch.back().id, cutoff, batchSize);
    }

    publishRemaining(0);
    if (notReadNow > 0)
        Console::print("OCRRetryManager: " + std::to_string(notReadNow) +
                       " frames could not be read now and stay pending for a later pass. " + firstNotRead);
    if (processed > 0 || failed > 0)
        Console::print("OCRRetryManager: Backfill pass complete. Processed: " + std::to_string(processed) +
                       ", failed: " + std::to_string(failed));
}

OCRRetryManager::Picture OCRRetryManager::loadPicture(const FrameRecord &frame)
{
    // A packed frame is read from its chunk; any other from its JPEG.
    if (frame.chunkId && frame.frameIndex) {
        std::optional<StoreFailure> unanswered;
        const std::optional<Database::ChunkInfo> chunk = m_database.getChunkInfo(*frame.chunkId, unanswered);
        // A store that did not answer now (busy, a read error) knows nothing
        // of the chunk: the frame waits, as for an image not read now. One
        // whose failure names no cause waits too: a later pass asks again.
        if (unanswered)
            return {nullptr, !unanswered->cause || isOfTheMoment(*unanswered->cause),
                    "the store did not say where chunk " + std::to_string(*frame.chunkId) + " is: " + unanswered->message,
                    unanswered->cause};
        if (!chunk)
            return {};
        ChunkManager::ExtractedFrame extracted = m_chunkManager.readFrame(chunk->chunkPath, *frame.frameIndex);
        return {std::move(extracted.image), extracted.isOfTheMoment, extracted.failure, extracted.cause};
    }
    FrameStore::ImageRead read = m_frameStore.readImage(frame.imagePath);
    if (read.image)
        return {std::make_shared<const Image>(std::move(*read.image))};
    return {nullptr, read.outcome == FrameStore::ImageRead::Outcome::unreadable, read.failure, read.cause};
}

OCRRetryManager::Outcome OCRRetryManager::backfillFrame(const FrameRecord &frame, std::string &failure)
{
    Picture picture = loadPicture(frame);
    if (!picture.image && !frame.chunkId) {
        // The batch was listed before the chunk pass packed this frame: the
        // pass points the row at its chunk before it removes the JPEG, so the
        // row read now says where the picture went (or that the frame is gone).
        const std::optional<FrameRecord> current = m_database.getFrame(frame.id);
        if (!current)
            return Outcome::gone;
        if (current->chunkId)
            picture = loadPicture(*current);
    }
    if (!picture.image && picture.isOfTheMoment) {
        // Nothing is known of the image: the frame waits for a pass that can read it.
        failure = picture.failure + " (" + (picture.cause ? nameOf(*picture.cause) : "no cause named") + ")";
        return Outcome::notReadNow;
    }
    if (!picture.image) {
        Console::print("OCRRetryManager: Could not load image for frame " + std::to_string(frame.id) +
                       ", marking failed");
        // A mark the store did not take leaves the frame pending: a later
        // pass looks at it again.
        if (!m_database.markOCRFailed(frame.id)) {
            failure = "its row could not be marked failed";
            return Outcome::notReadNow;
        }
        return Outcome::notLoaded;
    }

    const RecognitionResult lines = m_ocrManager.recognize(*picture.image, true, true);
    if (!lines)
        return Outcome::notRecognised;

    // Written only while the frame is still "pending": a frame that the live
    // path recognised in the meantime keeps its text and rectangles.
    m_database.storeRecognizedText(frame.id, storedLines(*lines), Database::TextOverwrite::onlyWhilePending);
    return Outcome::recognised;
}
