#include "Storage/DatabaseWorkspaceStore.h"

#include "Storage/Database.h"

WorkspaceStore &WorkspaceStore::shared()
{
    static DatabaseWorkspaceStore store(Database::shared());
    return store;
}

std::vector<AudioSegmentRecord> DatabaseWorkspaceStore::getAllMeetingSegments()
{
    return m_database.getAllMeetingSegments();
}

std::map<std::int64_t, std::string> DatabaseWorkspaceStore::getAllMeetingSummaryNames()
{
    return m_database.getAllMeetingSummaryNames();
}

std::vector<TranscriptRecord> DatabaseWorkspaceStore::getTranscripts(std::int64_t audioSegmentId)
{
    return m_database.getTranscripts(audioSegmentId);
}

std::optional<MeetingSummaryRecord> DatabaseWorkspaceStore::getMeetingSummary(std::int64_t audioSegmentId)
{
    return m_database.getMeetingSummary(audioSegmentId);
}

bool DatabaseWorkspaceStore::saveMeetingSummary(std::int64_t audioSegmentId, const std::string &meetingName,
                                                const std::string &summary,
                                                const std::vector<std::string> &ownerActionItems,
                                                const std::vector<std::string> &othersActionItems)
{
    return m_database.saveMeetingSummary(audioSegmentId, meetingName, summary, ownerActionItems, othersActionItems);
}

void DatabaseWorkspaceStore::deleteAudioSegment(std::int64_t id)
{
    m_database.deleteAudioSegment(id);
}

std::int64_t DatabaseWorkspaceStore::insertImportedRecording(TimePoint startTime, const std::string &audioPath)
{
    return m_database.insertImportedRecording(startTime, audioPath);
}

bool DatabaseWorkspaceStore::completeImportedRecording(std::int64_t id, TimePoint endTime, double duration)
{
    return m_database.completeImportedRecording(id, endTime, duration);
}

std::vector<SuperAttendee> DatabaseWorkspaceStore::getAllAttendees()
{
    return m_database.getAllAttendees();
}

std::optional<SuperAttendee> DatabaseWorkspaceStore::getAttendee(std::int64_t id)
{
    return m_database.getAttendee(id);
}

std::vector<SuperAttendee> DatabaseWorkspaceStore::getAttendeesForMeeting(std::int64_t audioSegmentId)
{
    return m_database.getAttendeesForMeeting(audioSegmentId);
}

std::vector<AudioSegmentRecord> DatabaseWorkspaceStore::getMeetingsForAttendee(std::int64_t attendeeId)
{
    return m_database.getMeetingsForAttendee(attendeeId);
}

std::int64_t DatabaseWorkspaceStore::insertAttendee(const std::string &name, AttendeeRole role)
{
    return m_database.insertAttendee(name, role);
}

void DatabaseWorkspaceStore::updateAttendee(const SuperAttendee &attendee)
{
    m_database.updateAttendee(attendee);
}

void DatabaseWorkspaceStore::setOwnerAttendee(std::int64_t id)
{
    m_database.setOwnerAttendee(id);
}

void DatabaseWorkspaceStore::deleteAttendee(std::int64_t id)
{
    m_database.deleteAttendee(id);
}

void DatabaseWorkspaceStore::linkAttendeeToMeeting(std::int64_t audioSegmentId, std::int64_t attendeeId)
{
    m_database.linkAttendeeToMeeting(audioSegmentId, attendeeId);
}

void DatabaseWorkspaceStore::unlinkAttendeeFromMeeting(std::int64_t audioSegmentId, std::int64_t attendeeId)
{
    m_database.unlinkAttendeeFromMeeting(audioSegmentId, attendeeId);
}

std::vector<SuperSpeakerAttribution> DatabaseWorkspaceStore::getAttributionsForMeeting(std::int64_t audioSegmentId)
{
    return m_database.getAttributionsForMeeting(audioSegmentId);
}

void DatabaseWorkspaceStore::attributeTranscript(std::int64_t transcriptId, std::int64_t attendeeId)
{
    m_database.attributeTranscript(transcriptId, attendeeId);
}

void DatabaseWorkspaceStore::removeTranscriptAttribution(std::int64_t transcriptId)
{
    m_database.removeTranscriptAttribution(transcriptId);
}
