#pragma once

#include "Security/EncryptionKeyManager.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

// A fresh encrypted store in a temporary data root, with small helpers that write
// rows the way the capture and recording code does.
class StoreFixture : public ::testing::Test
{
protected:
    using Date = Database::Date;

    StoreFixture()
        : keys(root.path()), database(std::make_unique<Database>(root.path() / "db.sqlite", keys)), db(*database)
    {
    }

    // For the rest of the case.
    void pinTimeZone(const char *zone) { environment.set("TZ", zone); }

    static Date at(const std::string &iso) { return *TimeFormatting::parseIso8601(iso); }

    std::int64_t insertApp(const std::string &bundleId, const std::string &name)
    {
        return db.upsertApp(bundleId, name);
    }

    std::int64_t insertSegment(std::optional<std::int64_t> appId, const std::optional<std::string> &windowTitle,
                               const std::string &startTime = "2025-03-07T10:00:00Z")
    {
        Statement insert(db, "INSERT INTO segment (type, appId, startTime, endTime, windowTitle) "
                             "VALUES ('screenshot', ?, ?, ?, ?)");
        insert.bind(1, appId).bind(2, startTime).bind(3, startTime).bind(4, windowTitle);
        return insert.insert();
    }

    std::int64_t insertFrame(const std::string &createdAt, std::optional<std::int64_t> segmentId = std::nullopt,
                             const std::string &ocrStatus = "done", std::optional<std::int64_t> chunkId = std::nullopt,
                             std::optional<int> frameIndex = std::nullopt)
    {
        Statement insert(db, "INSERT INTO frame (createdAt, segmentId, imagePath, width, height, ocrStatus, chunkId, "
                             "frameIndex) VALUES (?, ?, ?, 1536, 960, ?, ?, ?)");
        insert.bind(1, createdAt)
            .bind(2, segmentId)
            .bind(3, frameImagePath(createdAt))
            .bind(4, ocrStatus)
            .bind(5, chunkId)
            .bind(6, frameIndex);
        return insert.insert();
    }

    void insertText(std::int64_t frameId, const std::string &text)
    {
        Statement insert(db, "INSERT INTO ocrContent (frameId, text) VALUES (?, ?)");
        insert.bind(1, frameId).bind(2, text);
        ASSERT_TRUE(insert.run());
    }

    std::int64_t insertRecording(const std::string &startTime, const std::string &audioPath = "/nowhere/a-mic.m4a",
                                 const std::string &status = "completed", bool isMeeting = false,
                                 std::optional<std::string> endTime = std::nullopt)
    {
        Statement insert(db, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                             "isMeeting, meetingApp) VALUES (?, ?, ?, 60.0, 'meeting:mic', ?, ?, 'Zoom')");
        insert.bind(1, startTime).bind(2, endTime).bind(3, audioPath).bind(4, status).bind(5, isMeeting ? 1 : 0);
        return insert.insert();
    }

    std::int64_t insertTranscript(std::int64_t recordingId, double start, const std::string &text,
                                  std::optional<std::string> speaker = std::string("You"))
    {
        Statement insert(db, "INSERT INTO transcript (audioSegmentId, startOffset, endOffset, text, confidence, speaker) "
                             "VALUES (?, ?, ?, ?, NULL, ?)");
        insert.bind(1, recordingId).bind(2, start).bind(3, start + 2.0).bind(4, text).bind(5, speaker);
        return insert.insert();
    }

    // The single integer that `sql` answers, or -1.
    std::int64_t scalar(const std::string &sql)
    {
        Statement query(db, sql);
        return query && query.next() ? query.columnInt64(0) : -1;
    }

    std::string text(const std::string &sql)
    {
        Statement query(db, sql);
        return query && query.next() ? query.columnText(0) : std::string("<none>");
    }

    ScopedEnvironment environment;
    TemporaryDirectory root;
    EncryptionKeyManager keys;
    std::unique_ptr<Database> database;
    Database &db;
};
