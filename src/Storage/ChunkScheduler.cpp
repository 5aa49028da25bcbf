#include "Storage/ChunkScheduler.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/DateFormatting.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/SchedulingPriority.h"
#include "Platform/Media/VideoEncoder.h"
#include "Security/MediaFileNames.h"
#include "Storage/ChunkManager.h"
#include "Storage/FrameStore.h"
#include "Storage/LeftoverSweep.h"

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

bool ChunkScheduler::stop(std::chrono::steady_clock::time_point deadline)
{
    return m_passes.stopBy(deadline);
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
    // A background pass on a thread of its own: it runs below the interface,
    // once the codecs are loaded (a quit cannot cut their loading short).
    VideoEncoder::loadCodecs();
    if (stop.isRequested())
        return;
    SchedulingPriority::lowerCurrentThreadToUtility();

    // Images of frames that a chunk already holds (their deletion was cut short).
    LeftoverSweep::removePackedFrameImages(m_database, m_frameStore);

    const Database::Date now = m_clock.now();
    // Frames found unreadable stay as they are and out of the selection, so that
    // they never hold back the frames behind them.
    // Frames put off by the last pass give way to the others.
    std::set<std::int64_t> unreadable;
    std::set<std::int64_t> putOffBefore;
    {
        std::lock_guard guard(m_unreadableLock);
        unreadable = m_unreadable;
        putOffBefore = m_putOff;
    }
    std::vector<FrameCandidate> frames = m_database.getUnchunkedFrames(
        now - chunkingDelay, now - pendingOCRHoldback, framesPerPass + int(unreadable.size() + putOffBefore.size()));
    std::erase_if(frames, [&unreadable](const FrameCandidate &frame) { return unreadable.count(frame.id) > 0; });
    for (auto frame = frames.end(); frames.size() > std::size_t(framesPerPass) && frame != frames.begin();) {
        --frame;
        if (putOffBefore.count(frame->id) > 0)
            frame = frames.erase(frame);
    }
    if (frames.size() > std::size_t(framesPerPass))
        frames.resize(std::size_t(framesPerPass));
    if (frames.empty()) {
        Console::print("ChunkScheduler: No frames to chunk");
        return;
    }
    Console::print("ChunkScheduler: Found " + std::to_string(frames.size()) + " unchunked frames");
    FramesPutOff putOff;
    for (const std::vector<FrameCandidate> &run : groupFramesIntoChunks(frames)) {
        if (stop.isRequested())
            break;
        encodeChunk(run, stop, putOff);
    }
    {
        std::lock_guard guard(m_unreadableLock);
        m_putOff = putOff.ids;
    }
    if (putOff.count > 0)
        Console::print("ChunkScheduler: " + std::to_string(putOff.count) +
                       " frames could not be looked at or read now (" + nameOf(putOff.cause) +
                       "); they are kept for a later pass. " + putOff.firstFailure);
}

void ChunkScheduler::FramesPutOff::add(std::int64_t id, const std::string &failure, FailureCause why)
{
    ids.insert(id);
    if (count++ == 0) {
        firstFailure = failure;
        cause = why;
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

void ChunkScheduler::encodeChunk(const std::vector<FrameCandidate> &run, const StopSignal &stop,
                                 FramesPutOff &putOff)
{
    if (run.empty())
        return;

    // Frames whose image is gone can never be packed: their rows go first. A
    // frame whose image could not be looked at keeps its row and waits.
    std::vector<FrameCandidate> valid;
    std::vector<std::int64_t> ghosts;
    for (const FrameCandidate &frame : run) {
        const FrameStore::ImageLook look = m_frameStore.lookAtImage(frame.imagePath);
        switch (look.answer) {
        case FrameStore::ImageLook::Answer::there:
            valid.push_back(frame);
            break;
        case FrameStore::ImageLook::Answer::couldNotLook:
            putOff.add(frame.id, look.failure, look.cause);
            break;
        case FrameStore::ImageLook::Answer::nothingThere:
            Console::print("ChunkScheduler: Frame " + std::to_string(frame.id) +
                           " has missing image file, marking as ghost");
            ghosts.push_back(frame.id);
            break;
        }
    }
    // A ghost whose row the store did not remove (said by the store) stays
    // unpacked and is looked at again at the next pass.
    for (std::int64_t id : ghosts)
        if (!m_database.deleteFrame(id))
            Console::print("ChunkScheduler: Ghost frame " + std::to_string(id) + " stays until the next pass");
    if (valid.empty()) {
        if (!ghosts.empty())
            Console::print("ChunkScheduler: All frames in chunk were ghosts, skipping");
        return;
    }

    // A frame deleted while its chunk was encoded (a range deletion committing
    // in between) leaves the chunk holding its picture: that chunk is not kept,
    // and the frames still there are packed again without it.
    for (;;) {
        const std::optional<std::string> chunkPath = encodeReadable(valid, stop, putOff);
        if (!chunkPath)
            return;
        std::vector<std::int64_t> gone;
        if (commitChunk(valid, *chunkPath, gone))
            return;
        if (gone.empty())
            return;
        Console::print("ChunkScheduler: " + std::to_string(gone.size()) +
                       " frames were deleted while their chunk was made; it is made again without them");
        std::erase_if(valid, [&gone](const FrameCandidate &frame) {
            return std::find(gone.begin(), gone.end(), frame.id) != gone.end();
        });
        if (valid.empty() || stop.isRequested())
            return;
    }
}

std::optional<std::string> ChunkScheduler::encodeReadable(std::vector<FrameCandidate> &valid, const StopSignal &stop,
                                                          FramesPutOff &putOff)
{
    // A frame whose image cannot be read is left out, file and row untouched (a
    // wrong key may be the cause), and the others are packed without it. One
    // refused is not selected again in this process; one that could not be
    // read now (or was gone since its look) waits for the next pass.
    for (;;) {
        std::optional<ChunkManager::UnreadableFrame> unreadable;
        std::optional<std::string> chunkPath = encodeRun(valid, unreadable, stop);
        if (chunkPath)
            return chunkPath;
        if (stop.isRequested()) {
            Console::print("ChunkScheduler: Stopped; the frames of the unfinished chunk wait for the next pass");
            return std::nullopt;
        }
        Console::print("ChunkScheduler: Failed to encode chunk");
        if (!unreadable || unreadable->position >= valid.size())
            return std::nullopt;
        const std::int64_t id = valid[unreadable->position].id;
        if (unreadable->outcome == FrameStore::ImageRead::Outcome::refused) {
            Console::print("ChunkScheduler: Frame " + std::to_string(id) + " cannot be read, leaving it out");
            std::lock_guard guard(m_unreadableLock);
            m_unreadable.insert(id);
        } else {
            putOff.add(id, unreadable->failure.empty() ? "Frame " + std::to_string(id) + " was gone since its look"
                                                   : unreadable->failure,
                       unreadable->cause);
        }
        valid.erase(valid.begin() + std::ptrdiff_t(unreadable->position));
        if (valid.empty())
            return std::nullopt;
    }
}

bool ChunkScheduler::commitChunk(const std::vector<FrameCandidate> &valid, const std::string &chunkPath,
                                 std::vector<std::int64_t> &gone)
{
    const Database::Date start = valid.front().createdAt;
    const Database::Date end = valid.back().createdAt;
    const int count = int(valid.size());

    // The chunk row and every frame's pointer to it are stored together or not
    // at all, and only when every frame it shows is still there; then the
    // frames lose their JPEGs. A chunk whose row was not stored goes: nothing
    // names it, and a later pass packs its frames again under a name of its own.
    const auto removeChunkFile = [&] {
        // Reached from the data root without following a link, as it was written.
        try {
            if (const std::optional<ConfinedFolder> root =
                    ConfinedFolder::openIfPresent(m_chunkManager.baseDirectory().parent_path()))
                MediaFileNames::removeOwnFile(*root, MediaFileNames::Folder::chunks, chunkPath + ".enc");
        } catch (const ConfinedFileError &) {
        }
    };
    std::int64_t chunkId = -1;
    {
        Database::Transaction transaction(m_database);
        if (transaction.began())
            chunkId = m_database.insertVideoChunk(start, end, chunkPath, count);
        if (chunkId <= 0) {
            Console::print("ChunkScheduler: Failed to insert chunk record");
            transaction.rollback();
            removeChunkFile();
            return false;
        }
        bool updated = true;
        for (int i = 0; i < count && updated; ++i) {
            const int changed = m_database.assignFrameToChunk(valid[std::size_t(i)].id, chunkId, i);
            updated = changed >= 0;
            if (changed == 0)
                gone.push_back(valid[std::size_t(i)].id);
        }
        if (!gone.empty()) {
            transaction.rollback();
            removeChunkFile();
            return false;
        }
        if (!updated || !transaction.commit()) {
            Console::print("ChunkScheduler: Failed to point frames at chunk " + std::to_string(chunkId) +
                           ", keeping their images");
            transaction.rollback();
            removeChunkFile();
            gone.clear();
            return false;
        }
    }

    int deleted = 0;
    for (const FrameCandidate &frame : valid)
        deleted += m_frameStore.deleteFrame(frame.imagePath) ? 1 : 0;
    Console::print("ChunkScheduler: Successfully created chunk " + std::to_string(chunkId) + " (" + chunkPath +
                   ") with " + std::to_string(count) + " frames, deleted " + std::to_string(deleted) + " JPEGs");
    return true;
}

std::optional<std::string> ChunkScheduler::encodeRun(const std::vector<FrameCandidate> &valid,
                                                     std::optional<ChunkManager::UnreadableFrame> &unreadable,
                                                     const StopSignal &stop)
{
    const Database::Date start = valid.front().createdAt;
    const Database::Date end = valid.back().createdAt;
    Console::print("ChunkScheduler: Encoding chunk with " + std::to_string(valid.size()) + " frames (" +
                   std::to_string(valid.front().width) + "x" + std::to_string(valid.front().height) + ") from " +
                   DateFormatting::utcDescription(start) + " to " + DateFormatting::utcDescription(end));
    std::vector<ChunkManager::Frame> frames;
    frames.reserve(valid.size());
    for (const FrameCandidate &frame : valid)
        frames.push_back({frame.imagePath, frame.createdAt});
    return m_chunkManager.encodeFramesToChunk(frames, start, &unreadable, &stop, [this](const std::string &path) {
        return m_database.isChunkPathInUse(path);
    });
}
