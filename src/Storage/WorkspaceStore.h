#pragma once

#include "Storage/Records.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The store operations the super user workspace runs, one to one with the store's
// own operations of the same names. shared() is the application's store
// (DatabaseWorkspaceStore); tests give the workspace a store of their own.
class WorkspaceStore
{
public:
    using TimePoint = std::chrono::system_clock::time_point;

    static WorkspaceStore &shared();

    virtual ~WorkspaceStore() = default;

    // Meetings, their transcripts and summaries.
    virtual std::vector<AudioSegmentRecord> getAllMeetingSegments() = 0;
    virtual std::map<std::int64_t, std::string> getAllMeetingSummaryNames() = 0;
    virtual std::vector<TranscriptRecord> getTranscripts(std::int64_t audioSegmentId) = 0;
    virtual std::optional<MeetingSummaryRecord> getMeetingSummary(std::int64_t audioSegmentId) = 0;
    virtual bool saveMeetingSummary(std::int64_t audioSegmentId, const std::string &meetingName,
                                    const std::string &summary, const std::vector<std::string> &ownerActionItems,
                                    const std::vector<std::string> &othersActionItems) = 0;
    virtual void deleteAudioSegment(std::int64_t id) = 0;

    // An imported recording: its row, then the row completed once the file is sealed;
    // false when no row changed.
    virtual std::int64_t insertImportedRecording(TimePoint startTime, const std::string &audioPath) = 0;
    virtual bool completeImportedRecording(std::int64_t id, TimePoint endTime, double duration) = 0;

    // The address book: contacts and the one owner.
    virtual std::vector<SuperAttendee> getAllAttendees() = 0;
    virtual std::optional<SuperAttendee> getAttendee(std::int64_t id) = 0;
    virtual std::vector<SuperAttendee> getAttendeesForMeeting(std::int64_t audioSegmentId) = 0;
    virtual std::vector<AudioSegmentRecord> getMeetingsForAttendee(std::int64_t attendeeId) = 0;
    virtual std::int64_t insertAttendee(const std::string &name, AttendeeRole role) = 0;
    virtual void updateAttendee(const SuperAttendee &attendee) = 0;
    virtual void setOwnerAttendee(std::int64_t id) = 0;
    virtual void deleteAttendee(std::int64_t id) = 0;

    // Who attended a meeting, and who spoke each transcript segment.
    virtual void linkAttendeeToMeeting(std::int64_t audioSegmentId, std::int64_t attendeeId) = 0;
    virtual void unlinkAttendeeFromMeeting(std::int64_t audioSegmentId, std::int64_t attendeeId) = 0;
    virtual std::vector<SuperSpeakerAttribution> getAttributionsForMeeting(std::int64_t audioSegmentId) = 0;
    virtual void attributeTranscript(std::int64_t transcriptId, std::int64_t attendeeId) = 0;
    virtual void removeTranscriptAttribution(std::int64_t transcriptId) = 0;
};
