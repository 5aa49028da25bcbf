#pragma once

#include "Platform/Core/WorkerPool.h"
#include "Platform/Media/Image.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class ChunkManager;
class FrameStore;
class TimelineStore;

// Finds the picture of one stored frame for the preview and the timeline
// thumbnails: its own image file, else the video chunk its record names, else the
// chunk that its row names now (a frame packed after the record was read).
class FrameImageLoader
{
public:
    // What a view knows of the frame when it asks.
    struct Source
    {
        std::int64_t id = 0;
        std::string imagePath;
        std::optional<std::int64_t> chunkId;
        std::optional<int> frameIndex;
    };

    using Picture = std::shared_ptr<const Image>;

    static FrameImageLoader &shared();
    FrameImageLoader(FrameStore &frameStore, TimelineStore &store, ChunkManager &chunkManager);

    // Blocks; call it away from the main thread. Safe from several threads at once.
    // Nothing when no source gives the picture.
    Picture load(const Source &source) const;

    // Runs load() on the loader's own threads, turns the picture into a result with
    // `transform` there too (with no picture when loading or transforming threw),
    // and hands the result to `done` on the main thread, only while `receiver`
    // still exists.
    template<typename Result>
    void loadAsync(QObject *receiver, const Source &source, std::function<Result(Picture)> transform,
                   std::function<void(Result)> done) const
    {
        runInBackground([this, source, transform = std::move(transform), done = std::move(done),
                         guard = QPointer<QObject>(receiver)]() mutable {
            // Nothing thrown on the way (a picture too large for memory) leaves the
            // pool thread: the view then shows that no picture was found.
            Result result;
            try {
                result = transform(load(source));
            } catch (const std::exception &) {
                result = transform(nullptr);
            }
            deliverOnMainThread([guard = std::move(guard), done = std::move(done), result = std::move(result)]() {
                if (guard)
                    done(std::move(result));
            });
        });
    }

private:
    Picture extract(std::int64_t chunkId, int frameIndex) const;
    void runInBackground(std::function<void()> work) const;
    static void deliverOnMainThread(std::function<void()> work);

    FrameStore &m_frameStore;
    TimelineStore &m_store;
    ChunkManager &m_chunkManager;
    // Loads run here; last, so that the loads in flight finish before the stores
    // they read go.
    mutable WorkerPool m_loads;
};
