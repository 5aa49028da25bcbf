// Queries of the super user workspace: contacts, their meetings, attributions
// and meeting summaries.
#include "Storage/Database.h"

#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"

#include <nlohmann/json.hpp>

namespace {

std::vector<SuperAttendee> readAttendees(Statement &query)
{
    std::vector<SuperAttendee> attendees;
    while (query.next()) {
        SuperAttendee attendee;
        attendee.id = query.columnInt64(0);
        attendee.name = query.columnText(1);
        attendee.title = query.optionalText(2);
        attendee.organization = query.optionalText(3);
        attendee.personalInterests = query.optionalText(4);
        attendee.notes = query.optionalText(5);
        attendee.isOwner = query.columnInt(6) != 0;
        attendee.createdAt = query.columnText(7);
        attendee.updatedAt = query.columnText(8);
        attendees.push_back(std::move(attendee));
    }
    return attendees;
}

std::optional<std::vector<std::string>> stringArray(const nlohmann::json &value)
{
    if (!value.is_array())
        return std::nullopt;
    std::vector<std::string> strings;
    for (const nlohmann::json &element : value) {
        if (!element.is_string())
            return std::nullopt;
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

// The stored action items: an object of string arrays with "owner" and "others",
// or a bare array taken as the owner's; anything else gives no items.
std::pair<std::vector<std::string>, std::vector<std::string>> decodeActionItems(const std::string &text)
{
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_object()) {
        std::map<std::string, std::vector<std::string>> lists;
        for (const auto &[key, value] : json.items()) {
            std::optional<std::vector<std::string>> strings = stringArray(value);
            if (!strings)
                return {};
            lists[key] = std::move(*strings);
        }
        return {lists["owner"], lists["others"]};
    }
    if (std::optional<std::vector<std::string>> owner = stringArray(json))
        return {std::move(*owner), {}};
    return {};
}

} // namespace

std::vector<SuperAttendee> Database::getAllAttendees()
{
    Statement query(*this, "SELECT id, name, title, organization, personalInterests, notes, isOwner, createdAt, "
                           "updatedAt FROM superAttendee ORDER BY isOwner DESC, name ASC");
    if (!query)
        return {};
    return readAttendees(query);
}

std::optional<SuperAttendee> Database::getAttendee(std::int64_t id)
{
    Statement query(*this, "SELECT id, name, title, organization, personalInterests, notes, isOwner, createdAt, "
                           "updatedAt FROM superAttendee WHERE id = ?");
    if (!query)
        return std::nullopt;
    query.bind(1, id);
    std::vector<SuperAttendee> found = readAttendees(query);
    if (found.empty())
        return std::nullopt;
    return std::move(found.front());
}

std::int64_t Database::insertAttendee(const std::string &name, AttendeeRole role)
{
    Statement insert(*this, "INSERT INTO superAttendee (name, title, organization, personalInterests, notes, "
                            "isOwner) VALUES (?, ?, ?, ?, ?, ?)");
    if (!insert)
        return -1;
    insert.bind(1, name).bindNull(2).bindNull(3).bindNull(4).bindNull(5).bind(6, role == AttendeeRole::owner ? 1 : 0);
    return insert.insert();
}

bool Database::updateAttendee(const SuperAttendee &attendee)
{
    Statement update(*this, "UPDATE superAttendee SET name = ?, title = ?, organization = ?, personalInterests = ?, "
                            "notes = ?, updatedAt = datetime('now') WHERE id = ?");
    update.bind(1, attendee.name)
        .bind(2, attendee.title)
        .bind(3, attendee.organization)
        .bind(4, attendee.personalInterests)
        .bind(5, attendee.notes)
        .bind(6, attendee.id);
    return ran(update, "update contact " + std::to_string(attendee.id));
}

bool Database::linkAttendeeToMeeting(std::int64_t audioSegmentId, std::int64_t attendeeId)
{
    Statement insert(*this, "INSERT OR IGNORE INTO superMeetingAttendee (audioSegmentId, attendeeId) "
                            "SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM audioSegment WHERE id = ?1) "
                            "AND EXISTS (SELECT 1 FROM superAttendee WHERE id = ?2)");
    insert.bind(1, audioSegmentId).bind(2, attendeeId);
    return ran(insert, "link contact " + std::to_string(attendeeId) + " to recording " + std::to_string(audioSegmentId));
}

bool Database::unlinkAttendeeFromMeeting(std::int64_t audioSegmentId, std::int64_t attendeeId)
{
    Statement remove(*this, "DELETE FROM superMeetingAttendee WHERE audioSegmentId = ? AND attendeeId = ?");
    remove.bind(1, audioSegmentId).bind(2, attendeeId);
    return ran(remove, "unlink contact " + std::to_string(attendeeId) + " from recording " + std::to_string(audioSegmentId));
}

bool Database::attributeTranscript(std::int64_t transcriptId, std::int64_t attendeeId)
{
    // Only a transcript row and a contact that are still there: the row goes
    // with either of them.
    Statement insert(*this, "INSERT OR REPLACE INTO superSpeakerAttribution (transcriptId, attendeeId) "
                            "SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM transcript WHERE id = ?1) "
                            "AND EXISTS (SELECT 1 FROM superAttendee WHERE id = ?2)");
    insert.bind(1, transcriptId).bind(2, attendeeId);
    return ran(insert, "attribute transcript row " + std::to_string(transcriptId));
}

bool Database::removeTranscriptAttribution(std::int64_t transcriptId)
{
    Statement remove(*this, "DELETE FROM superSpeakerAttribution WHERE transcriptId = ?");
    remove.bind(1, transcriptId);
    return ran(remove, "remove the attribution of transcript row " + std::to_string(transcriptId));
}

std::int64_t Database::insertImportedRecording(Date startTime, const std::string &audioPath)
{
    Statement insert(*this, "INSERT INTO audioSegment (startTime, audioPath, source, status, isMeeting, meetingApp) "
                            "VALUES (?, ?, ?, 'recording', ?, ?)");
    if (!insert)
        return -1;
    insert.bind(1, TimeFormatting::iso8601(startTime))
        .bind(2, audioPath)
        .bind(3, "imported")
        .bind(4, 1)
        .bind(5, "Imported Audio");
    return insert.insert();
}

bool Database::completeImportedRecording(std::int64_t id, Date endTime, double duration)
{
    Statement update(*this, "UPDATE audioSegment SET endTime = ?, duration = ?, status = ? WHERE id = ?");
    if (!update)
        return false;
    update.bind(1, TimeFormatting::iso8601(endTime)).bind(2, duration).bind(3, "completed").bind(4, id);
    return update.runCountingChanges() == 1;
}

std::map<std::int64_t, std::string> Database::getAllMeetingSummaryNames()
{
    Statement query(*this, "SELECT audioSegmentId, meetingName FROM superMeetingSummary");
    std::map<std::int64_t, std::string> names;
    if (!query)
        return names;
    while (query.next())
        names[query.columnInt64(0)] = query.columnText(1);
    return names;
}

std::vector<SuperAttendee> Database::getAttendeesForMeeting(std::int64_t audioSegmentId)
{
    Statement query(*this, "SELECT a.id, a.name, a.title, a.organization, a.personalInterests, a.notes, a.isOwner, "
                           "a.createdAt, a.updatedAt FROM superAttendee a "
                           "JOIN superMeetingAttendee ma ON ma.attendeeId = a.id "
                           "WHERE ma.audioSegmentId = ? ORDER BY a.isOwner DESC, a.name ASC");
    if (!query)
        return {};
    query.bind(1, audioSegmentId);
    return readAttendees(query);
}

std::vector<SuperSpeakerAttribution> Database::getAttributionsForMeeting(std::int64_t audioSegmentId)
{
    Statement query(*this, "SELECT sa.id, sa.transcriptId, sa.attendeeId, a.name "
                           "FROM superSpeakerAttribution sa "
                           "JOIN superAttendee a ON a.id = sa.attendeeId "
                           "JOIN transcript t ON t.id = sa.transcriptId "
                           "WHERE t.audioSegmentId = ?");
    if (!query)
        return {};
    query.bind(1, audioSegmentId);
    std::vector<SuperSpeakerAttribution> attributions;
    while (query.next())
        attributions.push_back({query.columnInt64(0), query.columnInt64(1), query.columnInt64(2),
                                query.columnText(3)});
    return attributions;
}

std::optional<MeetingSummaryRecord> Database::getMeetingSummary(std::int64_t audioSegmentId)
{
    Statement query(*this, "SELECT id, audioSegmentId, meetingName, summary, actionItems, generatedAt "
                           "FROM superMeetingSummary WHERE audioSegmentId = ?");
    if (!query)
        return std::nullopt;
    query.bind(1, audioSegmentId);
    if (!query.next())
        return std::nullopt;
    MeetingSummaryRecord summary;
    summary.id = query.columnInt64(0);
    summary.audioSegmentId = query.columnInt64(1);
    summary.meetingName = query.columnText(2);
    summary.summary = query.columnText(3);
    std::tie(summary.ownerActionItems, summary.othersActionItems) = decodeActionItems(query.columnText(4));
    summary.generatedAt = query.columnText(5);
    return summary;
}

bool Database::saveMeetingSummary(std::int64_t audioSegmentId, const std::string &meetingName,
                                  const std::string &summary, const std::vector<std::string> &ownerActionItems,
                                  const std::vector<std::string> &othersActionItems)
{
    // Texts that are not UTF-8 are kept with U+FFFD in place of the bad bytes
    // rather than losing the whole analysis.
    const std::string actionItems = nlohmann::json{{"owner", ownerActionItems}, {"others", othersActionItems}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    // An answer that arrives after its recording was deleted is dropped: the
    // check and the write are one statement.
    Statement insert(*this, "INSERT OR REPLACE INTO superMeetingSummary "
                            "(audioSegmentId, meetingName, summary, actionItems, generatedAt) "
                            "SELECT ?1, ?2, ?3, ?4, datetime('now') "
                            "WHERE EXISTS (SELECT 1 FROM audioSegment WHERE id = ?1)");
    if (!insert)
        return false;
    insert.bind(1, audioSegmentId).bind(2, meetingName).bind(3, summary).bind(4, actionItems);
    const int changed = insert.runCountingChanges();
    if (changed == 0)
        dropForDeletedRecording(audioSegmentId, "analysis");
    return changed > 0;
}

std::vector<AudioSegmentRecord> Database::getMeetingsForAttendee(std::int64_t attendeeId)
{
    Statement query(*this, "SELECT s.id, s.startTime, s.endTime, s.audioPath, s.duration, s.source, s.status, "
                           "s.isMeeting, s.meetingApp FROM audioSegment s "
                           "JOIN superMeetingAttendee ma ON ma.audioSegmentId = s.id "
                           "WHERE ma.attendeeId = ? ORDER BY s.startTime DESC");
    if (!query)
        return {};
    query.bind(1, attendeeId);
    std::vector<AudioSegmentRecord> meetings;
    while (query.next())
        meetings.push_back(audioSegmentRecord(query));
    return meetings;
}

bool Database::setOwnerAttendee(std::int64_t id)
{
    // At most one owner at any time: the old one steps down in the same transaction.
    Transaction transaction(*this);
    return transaction.began() && execute("UPDATE superAttendee SET isOwner = 0 WHERE isOwner = 1") &&
           execute("UPDATE superAttendee SET isOwner = 1 WHERE id = " + std::to_string(id)) && transaction.commit();
}

bool Database::deleteAttendee(std::int64_t id)
{
    // Children first, since the connection enforces no foreign keys; all or nothing.
    const std::string number = std::to_string(id);
    Transaction transaction(*this);
    if (!transaction.began())
        return false;
    for (const std::string &statement : {"DELETE FROM superSpeakerAttribution WHERE attendeeId = " + number,
                                         "DELETE FROM superMeetingAttendee WHERE attendeeId = " + number,
                                         "DELETE FROM superAttendee WHERE id = " + number})
        if (!execute(statement))
            return false; // the transaction rolls back
    return transaction.commit();
}
