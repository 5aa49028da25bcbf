#pragma once

#include "Platform/Core/NormalizedRect.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Plain rows handed out by the store. Times stay the stored text.

// One frame with its segment's window title and its application. Two frame
// records are equal exactly when their ids are.
struct FrameRecord
{
    std::int64_t id = 0;
    std::string createdAt;
    std::string imagePath;
    int width = 0;
    int height = 0;
    std::string ocrStatus;
    std::optional<std::string> windowTitle;
    std::optional<std::string> appName;
    std::optional<std::string> bundleId;
    std::optional<std::int64_t> chunkId;
    std::optional<int> frameIndex;

    friend bool operator==(const FrameRecord &a, const FrameRecord &b) { return a.id == b.id; }
};

// One recognised line of a frame with its rectangle.
struct OcrBound
{
    std::string text;
    NormalizedRect bounds;
};

// Where a packed frame's picture lives.
struct ChunkInfo
{
    std::string chunkPath; // relative to the "chunks" folder, without ".enc"
    int frameCount = 0;
};

// One screen-text hit of the full-text search.
struct SearchResult
{
    std::int64_t frameId = 0;
    std::string createdAt;
    std::string imagePath;
    int width = 0;
    int height = 0;
    std::optional<std::string> windowTitle;
    std::optional<std::string> appName;
    std::optional<std::string> bundleId;
    std::optional<std::string> snippet; // matches wrapped in <mark> and </mark>
    std::optional<std::int64_t> chunkId;
    std::optional<int> frameIndex;
};

// One transcript hit with the fields of its recording that the search list needs.
struct TranscriptSearchResult
{
    std::int64_t transcriptId = 0;
    std::int64_t audioSegmentId = 0;
    double startOffset = 0;
    double endOffset = 0;
    std::string text;
    std::optional<double> confidence;
    std::string segmentStartTime;
    std::string audioPath;
    std::optional<double> segmentDuration;
    std::string source;
    std::optional<std::string> snippet;
};

struct AudioSegmentRecord
{
    std::int64_t id = 0;
    std::string startTime;
    std::optional<std::string> endTime;
    std::string audioPath;
    std::optional<double> duration;
    std::string source;
    std::string status;
    bool isMeeting = false;
    std::optional<std::string> meetingApp;
};

struct TranscriptRecord
{
    std::int64_t id = 0;
    std::int64_t audioSegmentId = 0;
    double startOffset = 0;
    double endOffset = 0;
    std::string text;
    std::optional<double> confidence;
    std::string speaker = "Speaker";
};

struct TranscriptionJobRecord
{
    std::int64_t id = 0;
    std::int64_t audioSegmentId = 0;
    std::string status;
    int retryCount = 0;
    std::optional<std::string> errorMessage;
    std::string createdAt;
    std::optional<std::string> startedAt;
    std::optional<std::string> completedAt;
    std::string audioPath;
    std::optional<std::string> modelId;
    std::optional<std::string> speakerMode;
    // While a pending job waits to be tried again: when its failures in a
    // row began, and how many of them named no cause. Kept with the row, so
    // that a restart neither starts its wait anew nor forgets those failures.
    std::optional<std::chrono::system_clock::time_point> waitingSince;
    int failuresWithoutCause = 0;
};

struct SuperAttendee
{
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> organization;
    std::optional<std::string> personalInterests;
    std::optional<std::string> notes;
    bool isOwner = false;
    std::string createdAt;
    std::string updatedAt;
};

// Whether a new contact is the user (the owner) or anyone else.
enum class AttendeeRole { contact, owner };

struct SuperSpeakerAttribution
{
    std::int64_t id = 0;
    std::int64_t transcriptId = 0;
    std::int64_t attendeeId = 0;
    std::string attendeeName;
};

struct MeetingSummaryRecord
{
    std::int64_t id = 0;
    std::int64_t audioSegmentId = 0;
    std::string meetingName;
    std::string summary;
    std::vector<std::string> ownerActionItems;
    std::vector<std::string> othersActionItems;
    std::string generatedAt;
};

struct StarredMomentRecord
{
    std::int64_t id = 0;
    std::string timestamp;
    std::optional<std::int64_t> frameId;
    std::optional<std::string> appName;
    std::optional<std::string> windowTitle;
    std::optional<std::string> note;
};
