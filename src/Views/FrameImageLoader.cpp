#include "Views/FrameImageLoader.h"

#include "Storage/ChunkManager.h"
#include "Storage/FrameStore.h"
#include "Storage/TimelineStore.h"

#include "Platform/Core/QueuedCall.h"

#include <algorithm>
#include <thread>

FrameImageLoader &FrameImageLoader::shared()
{
    static FrameImageLoader loader(FrameStore::shared(), TimelineStore::shared(), ChunkManager::shared());
    return loader;
}

FrameImageLoader::FrameImageLoader(FrameStore &frameStore, TimelineStore &store, ChunkManager &chunkManager)
    : m_frameStore(frameStore), m_store(store), m_chunkManager(chunkManager),
      // One load per core: a timeline asks for many thumbnails at once.
      m_loads(std::max(1, int(std::thread::hardware_concurrency())))
{
}

FrameImageLoader::Picture FrameImageLoader::load(const Source &source) const
{
    // A frame's own image first; one that is gone, refused or cannot be read
    // now falls through to the chunks. Only shown: nothing is decided on it.
    if (FrameStore::ImageRead read = m_frameStore.readImage(source.imagePath); read.image && !read.image->isNull())
        return std::make_shared<const Image>(std::move(*read.image));

    if (source.chunkId && source.frameIndex) {
        if (Picture picture = extract(*source.chunkId, *source.frameIndex))
            return picture;
    }

    // The frame may have been packed after the caller read its record. A row that
    // names the chunk already tried is not tried again.
    const std::optional<FrameRecord> row = m_store.getFrame(source.id);
    if (!row || !row->chunkId || !row->frameIndex)
        return nullptr;
    if (source.chunkId && *source.chunkId == *row->chunkId)
        return nullptr;
    return extract(*row->chunkId, *row->frameIndex);
}

FrameImageLoader::Picture FrameImageLoader::extract(std::int64_t chunkId, int frameIndex) const
{
    const std::optional<ChunkInfo> chunk = m_store.getChunkInfo(chunkId);
    if (!chunk)
        return nullptr;
    Picture picture = m_chunkManager.extractFrame(chunk->chunkPath, frameIndex);
    return picture && !picture->isNull() ? picture : nullptr;
}

void FrameImageLoader::runInBackground(std::function<void()> work) const
{
    m_loads.submit(std::move(work));
}

void FrameImageLoader::deliverOnMainThread(std::function<void()> work)
{
    QueuedCall::postToApplication(std::move(work));
}
