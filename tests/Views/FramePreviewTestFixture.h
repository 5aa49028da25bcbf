#pragma once

#include "Platform/Core/FileIO.h"
#include "Platform/Media/Image.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/ChunkManager.h"
#include "Storage/Database.h"
#include "Storage/DatabaseTestAccess.h"
#include "Storage/DatabaseTimelineStore.h"
#include "Storage/FrameStore.h"
#include "Storage/TimeFormatting.h"
#include "Support/KeptPicture.h"
#include "Support/TestSupport.h"
#include "Views/FrameImageLoader.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QThreadPool>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

// A chunk reader that counts how often each chunk is asked for a frame.
class CountingChunkManager : public ChunkManager
{
public:
    using ChunkManager::ChunkManager;
    std::shared_ptr<const Image> extractFrame(const std::string &chunkPath, int frameIndex) override
    {
        ++extractions;
        return ChunkManager::extractFrame(chunkPath, frameIndex);
    }
    std::atomic<int> extractions{0};
};

// A data root with a key, a store with the views' queries on it, a frame store, a
// chunk reader and the frame lookup over them, with helpers that add frames stored as files or in chunks.
class StoredFramesFixture : public ::testing::Test
{
protected:
    StoredFramesFixture()
        : keys(root.path()), encryptor(keys), frameStore(root.path() / "frames", encryptor),
          chunkManager(root.path() / "chunks", frameStore, encryptor), database(root.path() / "db.sqlite", keys),
          timelineStore(database), loader(frameStore, timelineStore, chunkManager)
    {
    }
    // Loads still running use the store and the loader: let them end first.
    ~StoredFramesFixture() override { QThreadPool::globalInstance()->waitForDone(); }

    // A picture whose colour names the frame, so tests can tell frames apart.
    static Image picture(int width, int height, std::uint8_t red) { return Image::filled(width, height, 40, 90, red); }

    void storeFile(const Image &image, const std::string &relativePath)
    {
        std::filesystem::path sealed = frameStore.fullPath(relativePath);
        sealed += ".enc";
        std::filesystem::create_directories(sealed.parent_path());
        FileIO::writeFileDurably(sealed, encryptor.encrypt(*ImageIO::encodeJpeg(image, 95)));
    }

    // A frame row; times count in seconds from `base`.
    std::int64_t insertFrame(const std::string &imagePath, int seconds = 0, std::optional<std::int64_t> chunkId = {},
                             std::optional<int> frameIndex = {})
    {
        const std::string createdAt = TimeFormatting::iso8601(base + std::chrono::seconds(seconds));
        const std::string chunk = chunkId ? std::to_string(*chunkId) : "NULL";
        const std::string index = frameIndex ? std::to_string(*frameIndex) : "NULL";
        EXPECT_TRUE(database.execute("INSERT INTO frame (createdAt, imagePath, width, height, ocrStatus, chunkId, frameIndex) "
                         "VALUES ('" + createdAt + "', '" + imagePath + "', 0, 0, 'done', " + chunk + ", " + index +
                         ")"));
        return sqlite3_last_insert_rowid(DatabaseTestAccess::connection(database));
    }

    // A chunk of `count` frames, frame i coloured with red = 40 * i + 20, that
    // starts `startSeconds` after `base` (its file is named after its start); its row id.
    std::int64_t makeChunk(int count, const std::string &name = "c", int startSeconds = 0)
    {
        const auto start = base + std::chrono::seconds(startSeconds);
        std::vector<ChunkManager::Frame> frames;
        for (int i = 0; i < count; ++i) {
            const std::string path = "chunkin/" + name + std::to_string(i) + ".jpg";
            storeFile(picture(320, 160, std::uint8_t(40 * i + 20)), path);
            frames.push_back({path, start + std::chrono::seconds(5 * i)});
        }
        const std::optional<std::string> chunkPath = chunkManager.encodeFramesToChunk(frames, start);
        EXPECT_TRUE(chunkPath);
        return database.insertVideoChunk(start, start + std::chrono::seconds(5 * count), chunkPath.value_or(""), count);
    }

    // Runs the event loop until `done` holds or two seconds pass.
    static bool waitFor(const std::function<bool()> &done)
    {
        QDeadlineTimer deadline(2000);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }

    // Saves what the widget shows into the build folder for a look by eye.
    static void savePicture(QWidget &widget, const std::string &name)
    {
        keepPicture(widget.grab(), QString::fromStdString(name + ".png"));
    }

    // 2025-03-07 13:05:30 UTC.
    const std::chrono::system_clock::time_point base{std::chrono::seconds(1741352730)};

    TemporaryDirectory root;
    EncryptionKeyManager keys;
    FileEncryptor encryptor;
    FrameStore frameStore;
    CountingChunkManager chunkManager;
    Database database;
    DatabaseTimelineStore timelineStore;
    FrameImageLoader loader;
};
