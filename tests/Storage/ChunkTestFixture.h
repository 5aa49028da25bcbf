#pragma once

#include "Platform/Core/Clock.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Media/Image.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/ChunkManager.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// A clock that moves only when the test advances it: a thread that waits for a
// deadline on it runs when the test gets there, and the test can see which
// deadlines are being waited for.
class SteppedClock : public ManualClock
{
public:
    using ManualClock::ManualClock;
    void sleepFor(Duration) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

    bool waitUntil(std::condition_variable &condition, std::unique_lock<std::mutex> &lock, SteadyTime deadline,
                   const std::function<bool()> &done) override
    {
        setWaiting(deadline, +1);
        while (!done() && steadyNow() < deadline)
            condition.wait_for(lock, std::chrono::milliseconds(1));
        setWaiting(deadline, -1);
        return done();
    }

    // True while some thread waits on this clock for exactly `deadline`.
    bool isWaitingUntil(SteadyTime deadline) const
    {
        std::lock_guard guard(m_waitLock);
        return m_waits.count(deadline) > 0;
    }

private:
    void setWaiting(SteadyTime deadline, int change)
    {
        std::lock_guard guard(m_waitLock);
        if (change > 0)
            m_waits.insert(deadline);
        else
            m_waits.erase(m_waits.find(deadline));
    }

    mutable std::mutex m_waitLock; // guards m_waits
    std::multiset<SteadyTime> m_waits;
};

// Polls for up to 10 seconds until the condition holds.
inline bool eventually(const std::function<bool()> &condition)
{
    for (int i = 0; i < 2000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// The plain files below `folder`, at any depth.
inline std::size_t filesUnder(const std::filesystem::path &folder)
{
    std::size_t count = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        count += it->is_regular_file() ? 1 : 0;
    return count;
}

// A data root with a key, a store, a frame store and a chunk manager, and frame
// pictures that differ clearly from their neighbours.
class ChunkTestFixture : public ::testing::Test
{
protected:
    ChunkTestFixture()
        : keys(root.path()), encryptor(keys), frameStore(root.path() / "frames", encryptor),
          chunkManager(root.path() / "chunks", frameStore, encryptor), database(root.path() / "db.sqlite", keys)
    {
    }

    // Frame `index`: a smooth background, a moving bright bar and a tint that changes per frame.
    static Image framePicture(int width, int height, int index)
    {
        Image image = makeTestImage(width, height);
        const int barWidth = std::max(4, width / 5);
        const int barLeft = (index * 23) % std::max(1, width - barWidth);
        for (int y = 0; y < height; ++y) {
            std::uint8_t *row = image.row(y);
            for (int x = 0; x < width; ++x) {
                row[4 * x + 1] = std::uint8_t(row[4 * x + 1] / 2 + (index * 53) % 128);
                if (x >= barLeft && x < barLeft + barWidth)
                    row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = 250;
            }
        }
        return image;
    }

    // Stores a picture as a sealed JPEG at exactly its own size, as the frame store keeps frames.
    std::string storeFrame(const Image &image, const std::string &relativePath)
    {
        std::filesystem::path sealed = frameStore.fullPath(relativePath);
        sealed += ".enc";
        std::filesystem::create_directories(sealed.parent_path());
        FileIO::writeFileDurably(sealed, encryptor.encrypt(*ImageIO::encodeJpeg(image, FrameStore::jpegQuality)));
        return relativePath;
    }

    // Stores `count` frames of one size and lists them for the chunk manager.
    std::vector<ChunkManager::Frame> storeFrames(int count, int width, int height)
    {
        std::vector<ChunkManager::Frame> frames;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "2025/03/07/10-%02d-%02d-000.jpg", (i / 60) % 60, i % 60);
            frames.push_back({storeFrame(framePicture(width, height, i), name), startTime + std::chrono::seconds(5 * i)});
        }
        return frames;
    }

    // A frame row as the capture path writes it; its image is stored unless `withImage` is false.
    std::int64_t insertFrame(std::chrono::system_clock::time_point createdAt, int width, int height,
                             const std::string &ocrStatus = "done", int picture = 0, bool withImage = true)
    {
        const std::string imagePath = frameImagePath(TimeFormatting::iso8601(createdAt));
        if (withImage)
            storeFrame(framePicture(width, height, picture), imagePath);
        Statement insert(database, "INSERT INTO frame (createdAt, imagePath, width, height, ocrStatus) "
                                   "VALUES (?, ?, ?, ?, ?)");
        insert.bind(1, TimeFormatting::iso8601(createdAt)).bind(2, imagePath).bind(3, width).bind(4, height);
        insert.bind(5, ocrStatus);
        return insert.insert();
    }

    // The single integer that `sql` answers, or -1.
    std::int64_t scalar(const std::string &sql)
    {
        Statement query(database, sql);
        return query && query.next() ? query.columnInt64(0) : -1;
    }

    // 2025-03-07 13:05:30 UTC, 14:05:30 local.
    const std::chrono::system_clock::time_point startTime =
        std::chrono::system_clock::time_point(std::chrono::seconds(1741352730));

    // One hour east of UTC, so that local names differ from UTC ones.
    ScopedEnvironment environment{"TZ", "CET-1"};
    TemporaryDirectory root;
    EncryptionKeyManager keys;
    FileEncryptor encryptor;
    FrameStore frameStore;
    ChunkManager chunkManager;
    Database database;
};
