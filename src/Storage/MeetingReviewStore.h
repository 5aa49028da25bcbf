#pragma once

#include "Security/MediaFileNames.h"
#include "Storage/Records.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The store operations of the meeting review window, one to one with the
// store's operations of the same names. shared() is the application's store
// (DatabaseMeetingReviewStore); tests may give the window another.
class MeetingReviewStore
{
public:
    using TimePoint = std::chrono::system_clock::time_point;

    static MeetingReviewStore &shared();

    virtual ~MeetingReviewStore() = default;

    // The recording's transcript rows, earliest start first.
    virtual std::vector<TranscriptRecord> getTranscripts(std::int64_t audioSegmentId) = 0;
    // Frames captured within the range, oldest first, at most `limit`.
    virtual std::vector<FrameRecord> getFramesInRange(TimePoint start, TimePoint end, int limit) = 0;
    // Whether a job of the recording is "pending" or "running"; false when unknown.
    virtual bool hasActiveTranscriptionJob(std::int64_t audioSegmentId) = 0;
    // The recording's most recently queued job; none without one.
    virtual std::optional<TranscriptionJobRecord> latestTranscriptionJob(std::int64_t audioSegmentId) = 0;
    // Whether the recording's row is still there (true when that cannot be read).
    virtual bool recordingExists(std::int64_t audioSegmentId) = 0;
    // None when deleted; otherwise why nothing was. `files` receives what the
    // removal of its files took and left.
    virtual std::optional<std::string> deleteAudioSegment(std::int64_t id, MediaFileNames::Tally *files) = 0;
};
