#include "Storage/ChunkScheduler.h"

#include "Platform/Console.h"
#include "Platform/SchedulingPriority.h"
#include "Platform/DateFormatting.h"
#include "Storage/ChunkManager.h"
#include "Storage/FrameStore.h"

#include <algorithm>
#include <map>

ChunkScheduler &ChunkScheduler::shared()
{
    static ChunkScheduler scheduler(Database::shared(), ChunkManager::shared(), FrameStore::shared());
    return scheduler;
}

ChunkScheduler::ChunkScheduler(Database &database, ChunkManager &chunkManager, FrameStore &frameStore, Clock &clock)
    : m_database(database), m_chunkManager(chunkManager), m_frameStore(frameStore), m_clock(clock),
      // A repeating timer from start() and one pass 30 seconds in; a firing that
      // finds a pass still running is lost.
      m_passes({.firstDelay = firstPassDelay,
                .interval = passInterval,
                .rhythm = PeriodicPass::Rhythm::fixedRate,
                .overlap = PeriodicPass::Overlap::skip,
                .skipped = [] { Console::print("ChunkScheduler: Already chunking, skipping"); }},
               [this](const StopSignal &stop) { performChunking(stop); }, clock)
{
}

ChunkScheduler::~ChunkScheduler()
{
    stop();
}

void ChunkScheduler::start()
{
    if (m_passes.start())
        Console::print("ChunkScheduler: Started");
}

void ChunkScheduler::stop()
{
    m_passes.stop();
}

void ChunkScheduler::runChunkingPass()
{
    if (!m_passes.runNow())
        Console::print("ChunkScheduler: Already chunking, skipping");
}

void ChunkScheduler::performChunking()
{
    performChunking(m_passes.stopSignal());
}

void ChunkScheduler::performChunking(const StopSignal &stop)
{
    // A background pass on a thread of its own: it runs below the interface.
    SchedulingPriority::lowerCurrentThreadToUtility();
    const Database::Date now = m_clock.now();
    const std::vector<FrameCandidate> frames =
        m_database.getUnchunkedFrames(now - chunkingDelay, now - pendingOCRHoldback, framesPerPass);
    if (frames.empty()) {
        Console::print("ChunkScheduler: No frames to chunk");
        return;
    }
    Console::print("ChunkScheduler: Found " + std::to_string(frames.size()) + " unchunked frames");
    for (const std::vector<FrameCandidate> &run : groupFramesIntoChunks(frames)) {
        if (stop.isRequested())
            return;
        encodeChunk(run);
    }
}

std::vector<std::vector<ChunkScheduler::FrameCandidate>>
ChunkScheduler::groupFramesIntoChunks(const std::vector<FrameCandidate> &frames)
{
    std::map<std::string, std::vector<FrameCandidate>> bySize;
    for (const FrameCandidate &frame : frames)
        bySize[std::to_string(frame.width) + "x" + std::to_string(frame.height)].push_back(frame);

    std::vector<std::vector<FrameCandidate>> runs;
    for (auto &[size, sameSize] : bySize) {
        std::stable_sort(sameSize.begin(), sameSize.end(),
                         [](const FrameCandidate &a, const FrameCandidate &b) { return a.createdAt < b.createdAt; });
        for (std::size_t first = 0; first < sameSize.size(); first += framesPerChunk) {
            const std::size_t last = std::min(sameSize.size(), first + framesPerChunk);
            runs.emplace_back(sameSize.begin() + std::ptrdiff_t(first), sameSize.begin() + std::ptrdiff_t(last));
        }
    }
    return runs;
}

void ChunkScheduler::encodeChunk(const std::vector<FrameCandidate> &run)
{
    if (run.empty())
        return;

    // Frames whose image is gone can never be packed: their rows go first.
    std::vector<FrameCandidate> valid;
    std::vector<std::int64_t> ghosts;
    for (const FrameCandidate &frame : run) {
        if (m_frameStore.imageExists(frame.imagePath)) {
            valid.push_back(frame);
            continue;
        }
        Console::print("ChunkScheduler: Frame " + std::to_string(frame.id) + " has missing image file, marking as ghost");
        ghosts.push_back(frame.id);
    }
    for (std::int64_t id : ghosts)
        m_database.deleteFrame(id);
    if (valid.empty()) {
        Console::print("ChunkScheduler: All frames in chunk were ghosts, skipping");
        return;
    }

    const Database::Date start = valid.front().createdAt;
    const Database::Date end = valid.back().createdAt;
    const int count = int(valid.size());
    Console::print("ChunkScheduler: Encoding chunk with " + std::to_string(count) + " frames (" +
                   std::to_string(valid.front().width) + "x" + std::to_string(valid.front().height) + ") from " +
                   DateFormatting::utcDescription(start) + " to " + DateFormatting::utcDescription(end));

    std::vector<ChunkManager::Frame> frames;
    frames.reserve(valid.size());
    for (const FrameCandidate &frame : valid)
        frames.push_back({frame.imagePath, frame.createdAt});
    const std::optional<std::string> chunkPath = m_chunkManager.encodeFramesToChunk(frames, start);
    if (!chunkPath) {
        Console::print("ChunkScheduler: Failed to encode chunk");
        return;
    }

    // The chunk row and every frame's pointer to it are stored together or not
    // at all; only frames whose row now points at the chunk lose their JPEGs.
    std::vector<const FrameCandidate *> packed;
    std::int64_t chunkId = -1;
    {
        Database::Transaction transaction(m_database);
        if (transaction.began())
            chunkId = m_database.insertVideoChunk(start, end, *chunkPath, count);
        if (chunkId <= 0) {
            Console::print("ChunkScheduler: Failed to insert chunk record");
            return;
        }
        bool updated = true;
        for (int i = 0; i < count && updated; ++i) {
            const int changed = m_database.assignFrameToChunk(valid[std::size_t(i)].id, chunkId, i);
            updated = changed >= 0;
            if (changed == 1)
                packed.push_back(&valid[std::size_t(i)]);
        }
        if (!updated || !transaction.commit()) {
            Console::print("ChunkScheduler: Failed to point frames at chunk " + std::to_string(chunkId) +
                           ", keeping their images");
            return;
        }
    }

    int deleted = 0;
    for (const FrameCandidate *frame : packed)
        deleted += m_frameStore.deleteFrame(frame->imagePath) ? 1 : 0;
    Console::print("ChunkScheduler: Successfully created chunk " + std::to_string(chunkId) + " (" + *chunkPath +
                   ") with " + std::to_string(count) + " frames, deleted " + std::to_string(deleted) + " JPEGs");
}
