#include "Storage/ChunkScheduler.h"

#include "Platform/Console.h"
#include "Platform/DateFormatting.h"
#include "Storage/ChunkManager.h"
#include "Storage/FrameStore.h"
#include "Storage/Statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>

namespace {

// The longest single wait of the schedule, so that stop() is honoured promptly.
constexpr std::chrono::milliseconds pollStep{100};

} // namespace

ChunkScheduler &ChunkScheduler::shared()
{
    static ChunkScheduler scheduler(Database::shared(), ChunkManager::shared(), FrameStore::shared());
    return scheduler;
}

ChunkScheduler::ChunkScheduler(Database &database, ChunkManager &chunkManager, FrameStore &frameStore, Clock &clock)
    : m_database(database), m_chunkManager(chunkManager), m_frameStore(frameStore), m_clock(clock)
{
}

ChunkScheduler::~ChunkScheduler()
{
    stop();
}

void ChunkScheduler::start()
{
    {
        std::lock_guard guard(m_threadLock);
        if (m_scheduleThread.joinable())
            return;
        m_stopping = false;
        m_scheduleThread = std::thread([this, started = m_clock.steadyNow()] { scheduleLoop(started); });
    }
    Console::print("ChunkScheduler: Started");
}

void ChunkScheduler::stop()
{
    m_stopping = true;
    // Joined outside the lock: the schedule thread takes it to start a pass.
    std::thread schedule;
    {
        std::lock_guard guard(m_threadLock);
        schedule = std::move(m_scheduleThread);
    }
    if (schedule.joinable())
        schedule.join();
    std::thread pass;
    {
        std::lock_guard guard(m_threadLock);
        pass = std::move(m_passThread);
    }
    if (pass.joinable())
        pass.join();
}

void ChunkScheduler::scheduleLoop(Clock::SteadyTime started)
{
    // A repeating 300-second timer from start(), and one pass 30 seconds in. A
    // timer firing that comes too late fires once and keeps its original rhythm.
    Clock::SteadyTime firstPass = started + firstPassDelay;
    Clock::SteadyTime nextFiring = started + passInterval;
    bool firstPassDone = false;
    while (!m_stopping) {
        const Clock::SteadyTime now = m_clock.steadyNow();
        if (!firstPassDone && now >= firstPass) {
            firstPassDone = true;
            runChunkingPass();
        }
        if (now >= nextFiring) {
            while (nextFiring <= now)
                nextFiring += passInterval;
            runChunkingPass();
        }
        const Clock::SteadyTime deadline = firstPassDone ? nextFiring : std::min(firstPass, nextFiring);
        m_clock.sleepFor(std::min<Clock::Duration>(deadline - m_clock.steadyNow(), pollStep));
    }
}

void ChunkScheduler::runChunkingPass()
{
    if (m_isChunking.exchange(true)) {
        Console::print("ChunkScheduler: Already chunking, skipping");
        return;
    }
    std::lock_guard guard(m_threadLock);
    if (m_passThread.joinable())
        m_passThread.join(); // the previous pass has ended: it cleared m_isChunking as its last step
    m_passThread = std::thread([this] {
        performChunking();
        m_isChunking = false;
    });
}

void ChunkScheduler::performChunking()
{
    const Database::Date now = m_clock.now();
    const std::vector<FrameCandidate> frames =
        m_database.getUnchunkedFrames(now - chunkingDelay, now - pendingOCRHoldback, framesPerPass);
    if (frames.empty()) {
        Console::print("ChunkScheduler: No frames to chunk");
        return;
    }
    Console::print("ChunkScheduler: Found " + std::to_string(frames.size()) + " unchunked frames");
    for (const std::vector<FrameCandidate> &run : groupFramesIntoChunks(frames)) {
        if (m_stopping)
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
            Statement update(m_database, "UPDATE frame SET chunkId = ?, frameIndex = ? WHERE id = ?");
            update.bind(1, chunkId).bind(2, i).bind(3, valid[std::size_t(i)].id);
            updated = update && update.run();
            if (updated && sqlite3_changes(m_database.db) == 1)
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
