#pragma once

#include "Storage/Records.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The store queries of the timeline strip, its date-time picker, the frame
// preview and the frame picture loader, one to one with the store's operations of
// the same names. Every one answers a failure with an empty result, may be called
// from any thread and throws nothing. shared() is the application's store
// (DatabaseTimelineStore); tests may give the views another.
class TimelineStore
{
public:
    using TimePoint = std::chrono::system_clock::time_point;

    static TimelineStore &shared();

    virtual ~TimelineStore() = default;

    // Local calendar days ("yyyy-MM-dd") and, for the local day of `date`, the
    // local hours that hold frames.
    virtual std::set<std::string> getDatesWithFrames() = 0;
    virtual std::set<int> getHoursWithFrames(TimePoint date) = 0;
    virtual std::optional<FrameRecord> getFirstFrameForHour(TimePoint date, int hour) = 0;

    virtual std::optional<FrameRecord> getFrame(std::int64_t id) = 0;
    virtual std::optional<ChunkInfo> getChunkInfo(std::int64_t chunkId) = 0;
    // A frame's recognised lines in the order they were stored.
    virtual std::vector<OcrBound> getOcrBounds(std::int64_t frameId) = 0;

    // Recordings that overlap the range, oldest first, and one recording by id.
    virtual std::vector<AudioSegmentRecord> getAudioSegmentsInRange(TimePoint start, TimePoint end) = 0;
    virtual std::optional<AudioSegmentRecord> getAudioSegment(std::int64_t id) = 0;
};
