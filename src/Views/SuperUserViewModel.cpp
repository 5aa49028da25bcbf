#include "Views/SuperUserViewModel.h"

#include "App/NotificationCenter.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Core/WorkerPool.h"
#include "Security/AppPaths.h"
#include "Security/FileEncryptor.h"
#include "Storage/WorkspaceStore.h"

#include <QPointer>

#include <algorithm>

namespace {

constexpr const char *meetingListChanged = "com.lumora.meetingListChanged";

QString lowered(const std::string &text)
{
    return QString::fromStdString(text).toLower();
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The text without spaces and tabs at either end.
std::string trimBlanks(const std::string &text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::string trimQuotes(const std::string &text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && (text[begin] == '"' || text[begin] == '\''))
        ++begin;
    while (end > begin && (text[end - 1] == '"' || text[end - 1] == '\''))
        --end;
    return text.substr(begin, end - begin);
}

std::string beforeAt(const std::string &address)
{
    return address.substr(0, address.find('@'));
}

std::optional<std::string> unlessEmpty(const std::string &text)
{
    if (text.empty())
        return std::nullopt;
    return text;
}

// One entry of a pasted list, already trimmed and not empty.
SuperUserViewModel::PastedAttendee parseEntry(const std::string &entry)
{
    const std::size_t open = entry.find('<');
    const std::size_t close = entry.find('>');
    if (open != std::string::npos && close != std::string::npos && close >= open) {
        std::string email = trimBlanks(entry.substr(open + 1, close - open - 1));
        std::string name = trimQuotes(trimBlanks(entry.substr(0, open)));
        if (name.empty())
            name = beforeAt(email);
        return {std::move(name), std::move(email)};
    }
    if (entry.find('@') != std::string::npos && entry.find(' ') == std::string::npos)
        return {beforeAt(entry), entry};
    return {entry, std::nullopt};
}

} // namespace

SuperUserViewModel::SuperUserViewModel(QObject *parent)
    : SuperUserViewModel(Services{WorkspaceStore::shared(), TranscriptionQueue::shared(), FileEncryptor::shared(),
                                  Clock::system(), AppPaths::dataRoot(), UserDefaults::standard()},
                         parent)
{
}

SuperUserViewModel::SuperUserViewModel(Services services, QObject *parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_importer(m_services.store, m_services.fileEncryptor, m_services.dataRoot),
      m_importWorker(std::make_unique<WorkerPool>(1)),
      m_exportWorker(std::make_unique<WorkerPool>(1))
{
    // The status line of an import says "Transcription queued." only while it is.
    connect(&m_services.transcriptionQueue, &TranscriptionQueue::jobFinished, this,
            [this](std::int64_t audioSegmentId, bool completed) { finishImportTranscription(audioSegmentId, completed); });
    connect(&NotificationCenter::shared(), &NotificationCenter::posted, this, [this](const QString &name) {
        if (name == QLatin1String(recordedDataDeleted))
            followDeletion();
    });
}

SuperUserViewModel::~SuperUserViewModel() = default;

// --- Published fields written by the views -------------------------------------

void SuperUserViewModel::setSidebarTab(SidebarTab tab)
{
    assign(m_sidebarTab, tab, &SuperUserViewModel::sidebarTabChanged);
}

void SuperUserViewModel::setContactSearch(const std::string &text)
{
    assign(m_contactSearch, text, &SuperUserViewModel::contactSearchChanged);
}

void SuperUserViewModel::setPasteAttendeesText(const std::string &text)
{
    assign(m_pasteAttendeesText, text, &SuperUserViewModel::pasteAttendeesTextChanged);
}

void SuperUserViewModel::setEditName(const std::string &text)
{
    assign(m_editName, text, &SuperUserViewModel::editNameChanged);
}

void SuperUserViewModel::setEditTitle(const std::string &text)
{
    assign(m_editTitle, text, &SuperUserViewModel::editTitleChanged);
}

void SuperUserViewModel::setEditOrganization(const std::string &text)
{
    assign(m_editOrganization, text, &SuperUserViewModel::editOrganizationChanged);
}

void SuperUserViewModel::setEditInterests(const std::string &text)
{
    assign(m_editInterests, text, &SuperUserViewModel::editInterestsChanged);
}

void SuperUserViewModel::setEditNotes(const std::string &text)
{
    assign(m_editNotes, text, &SuperUserViewModel::editNotesChanged);
}

// --- Derived values --------------------------------------------------------------

std::string SuperUserViewModel::displayMeetingName() const
{
    if (m_meetingSummary)
        return m_meetingSummary->meetingName;
    if (m_selectedMeeting && m_selectedMeeting->meetingApp)
        return *m_selectedMeeting->meetingApp;
    return "Meeting";
}

std::optional<SuperAttendee> SuperUserViewModel::ownerAttendee() const
{
    for (const SuperAttendee &attendee : m_attendees)
        if (attendee.isOwner)
            return attendee;
    return std::nullopt;
}

std::vector<SuperAttendee> SuperUserViewModel::filteredAttendees() const
{
    if (m_contactSearch.empty())
        return m_attendees;
    const QString query = lowered(m_contactSearch);
    const auto holds = [&query](const std::optional<std::string> &field) {
        return field && lowered(*field).contains(query);
    };
    std::vector<SuperAttendee> found;
    for (const SuperAttendee &attendee : m_attendees)
        if (lowered(attendee.name).contains(query) || holds(attendee.organization) || holds(attendee.title))
            found.push_back(attendee);
    return found;
}

// --- Lists and selection ---------------------------------------------------------

void SuperUserViewModel::loadData()
{
    WorkspaceStore &store = m_services.store;
    assign(m_meetings, store.getAllMeetingSegments(), &SuperUserViewModel::meetingsChanged);
    assign(m_attendees, store.getAllAttendees(), &SuperUserViewModel::attendeesChanged);
    assign(m_meetingNames, store.getAllMeetingSummaryNames(), &SuperUserViewModel::meetingNamesChanged);
}

void SuperUserViewModel::followDeletion()
{
    loadData();
    const auto kept = [this](std::int64_t id) {
        return std::any_of(m_meetings.begin(), m_meetings.end(),
                           [id](const AudioSegmentRecord &meeting) { return meeting.id == id; });
    };
    if (m_selectedMeetingId && !kept(*m_selectedMeetingId)) {
        assign(m_selectedMeetingId, std::optional<std::int64_t>(), &SuperUserViewModel::selectedMeetingIdChanged);
        assign(m_selectedMeeting, std::optional<AudioSegmentRecord>(), &SuperUserViewModel::selectedMeetingChanged);
        assign(m_contentMode, ContentMode::empty(), &SuperUserViewModel::contentModeChanged);
        assign(m_meetingTranscripts, {}, &SuperUserViewModel::meetingTranscriptsChanged);
        assign(m_meetingAttendees, {}, &SuperUserViewModel::meetingAttendeesChanged);
        assign(m_attributions, {}, &SuperUserViewModel::attributionsChanged);
        assign(m_meetingSummary, std::optional<MeetingSummaryRecord>(), &SuperUserViewModel::meetingSummaryChanged);
        assign(m_analysisState, AnalysisState::idle(), &SuperUserViewModel::analysisStateChanged);
    }
    if (m_contentMode.kind == ContentMode::Kind::attendeeMeetings)
        assign(m_attendeeMeetings, m_services.store.getMeetingsForAttendee(m_contentMode.id),
               &SuperUserViewModel::attendeeMeetingsChanged);
    if (m_importStatusRecording && !kept(*m_importStatusRecording)) {
        m_importStatusRecording.reset();
        m_importedRecording.reset();
        assign(m_importStatus, std::string(), &SuperUserViewModel::importStatusChanged);
    }
}

void SuperUserViewModel::selectMeeting(const AudioSegmentRecord &meeting)
{
    const std::int64_t id = meeting.id;
    WorkspaceStore &store = m_services.store;
    assign(m_selectedMeetingId, std::optional(id), &SuperUserViewModel::selectedMeetingIdChanged);
    assign(m_selectedMeeting, std::optional(meeting), &SuperUserViewModel::selectedMeetingChanged);
    assign(m_selectedAttendee, std::optional<SuperAttendee>(), &SuperUserViewModel::selectedAttendeeChanged);
    assign(m_contentMode, ContentMode::meeting(id), &SuperUserViewModel::contentModeChanged);
    assign(m_meetingTranscripts, store.getTranscripts(id), &SuperUserViewModel::meetingTranscriptsChanged);
    reloadMeetingAttendees(id);
    reloadAttributions(id);
    assign(m_meetingSummary, store.getMeetingSummary(id), &SuperUserViewModel::meetingSummaryChanged);
    assign(m_analysisState, m_meetingSummary ? AnalysisState::completed() : AnalysisState::idle(),
           &SuperUserViewModel::analysisStateChanged);
}

void SuperUserViewModel::selectAttendee(const SuperAttendee &attendee)
{
    assign(m_selectedAttendee, std::optional(attendee), &SuperUserViewModel::selectedAttendeeChanged);
    assign(m_selectedMeetingId, std::optional<std::int64_t>(), &SuperUserViewModel::selectedMeetingIdChanged);
    assign(m_selectedMeeting, std::optional<AudioSegmentRecord>(), &SuperUserViewModel::selectedMeetingChanged);
    assign(m_contentMode, ContentMode::attendeeMeetings(attendee.id), &SuperUserViewModel::contentModeChanged);
    assign(m_attendeeMeetings, m_services.store.getMeetingsForAttendee(attendee.id),
           &SuperUserViewModel::attendeeMeetingsChanged);
    setEditName(attendee.name);
    setEditTitle(attendee.title.value_or(""));
    setEditOrganization(attendee.organization.value_or(""));
    setEditInterests(attendee.personalInterests.value_or(""));
    setEditNotes(attendee.notes.value_or(""));
}

void SuperUserViewModel::reloadAttendees()
{
    assign(m_attendees, m_services.store.getAllAttendees(), &SuperUserViewModel::attendeesChanged);
}

void SuperUserViewModel::reloadMeetingAttendees(std::int64_t audioSegmentId)
{
    assign(m_meetingAttendees, m_services.store.getAttendeesForMeeting(audioSegmentId),
           &SuperUserViewModel::meetingAttendeesChanged);
}

void SuperUserViewModel::reloadAttributions(std::int64_t audioSegmentId)
{
    std::map<std::int64_t, SuperSpeakerAttribution> byTranscript;
    for (SuperSpeakerAttribution &attribution : m_services.store.getAttributionsForMeeting(audioSegmentId))
        byTranscript[attribution.transcriptId] = std::move(attribution);
    assign(m_attributions, std::move(byTranscript), &SuperUserViewModel::attributionsChanged);
}

// --- Contacts, links and attributions --------------------------------------------

void SuperUserViewModel::addAttendee(const std::string &name, AttendeeRole role)
{
    if (trimBlanks(name).empty())
        return;
    WorkspaceStore &store = m_services.store;
    const std::int64_t id = store.insertAttendee(name, role);
    reloadAttendees();
    if (const std::optional<SuperAttendee> added = store.getAttendee(id))
        selectAttendee(*added);
}

void SuperUserViewModel::saveAttendee()
{
    if (!m_selectedAttendee)
        return;
    SuperAttendee edited = *m_selectedAttendee;
    edited.name = m_editName;
    edited.title = unlessEmpty(m_editTitle);
    edited.organization = unlessEmpty(m_editOrganization);
    edited.personalInterests = unlessEmpty(m_editInterests);
    edited.notes = unlessEmpty(m_editNotes);
    WorkspaceStore &store = m_services.store;
    store.updateAttendee(edited);
    reloadAttendees();
    if (std::optional<SuperAttendee> saved = store.getAttendee(edited.id))
        assign(m_selectedAttendee, std::move(saved), &SuperUserViewModel::selectedAttendeeChanged);
}

void SuperUserViewModel::setAsOwner(const SuperAttendee &attendee)
{
    WorkspaceStore &store = m_services.store;
    store.setOwnerAttendee(attendee.id);
    reloadAttendees();
    if (std::optional<SuperAttendee> owner = store.getAttendee(attendee.id))
        assign(m_selectedAttendee, std::move(owner), &SuperUserViewModel::selectedAttendeeChanged);
}

void SuperUserViewModel::deleteSelectedAttendee()
{
    if (!m_selectedAttendee)
        return;
    m_services.store.deleteAttendee(m_selectedAttendee->id);
    reloadAttendees();
    assign(m_selectedAttendee, std::optional<SuperAttendee>(), &SuperUserViewModel::selectedAttendeeChanged);
    assign(m_contentMode, ContentMode::empty(), &SuperUserViewModel::contentModeChanged);
}

void SuperUserViewModel::linkAttendeeToCurrentMeeting(const SuperAttendee &attendee)
{
    if (!m_selectedMeetingId)
        return;
    m_services.store.linkAttendeeToMeeting(*m_selectedMeetingId, attendee.id);
    reloadMeetingAttendees(*m_selectedMeetingId);
}

void SuperUserViewModel::unlinkAttendeeFromCurrentMeeting(const SuperAttendee &attendee)
{
    if (!m_selectedMeetingId)
        return;
    m_services.store.unlinkAttendeeFromMeeting(*m_selectedMeetingId, attendee.id);
    reloadMeetingAttendees(*m_selectedMeetingId);
}

void SuperUserViewModel::attributeTranscript(std::int64_t transcriptId, const SuperAttendee &attendee)
{
    m_services.store.attributeTranscript(transcriptId, attendee.id);
    if (m_selectedMeetingId)
        reloadAttributions(*m_selectedMeetingId);
}

void SuperUserViewModel::removeTranscriptAttribution(std::int64_t transcriptId)
{
    m_services.store.removeTranscriptAttribution(transcriptId);
    std::map<std::int64_t, SuperSpeakerAttribution> remaining = m_attributions;
    remaining.erase(transcriptId);
    assign(m_attributions, std::move(remaining), &SuperUserViewModel::attributionsChanged);
}

std::vector<SuperUserViewModel::PastedAttendee> SuperUserViewModel::parsePastedAttendees(const std::string &text)
{
    std::vector<PastedAttendee> entries;
    std::vector<QString> seen;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string piece = trimBlanks(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty())
            continue;
        PastedAttendee entry = parseEntry(piece);
        const QString key = lowered(entry.name);
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            continue;
        seen.push_back(key);
        entries.push_back(std::move(entry));
    }
    return entries;
}

void SuperUserViewModel::setPasteResult(const std::string &text, bool isError)
{
    assign(m_pasteResult, text, &SuperUserViewModel::pasteResultChanged);
    assign(m_pasteResultIsError, isError, &SuperUserViewModel::pasteResultIsErrorChanged);
}

void SuperUserViewModel::parseAndLinkPastedAttendees()
{
    if (!m_selectedMeetingId) {
        setPasteResult("Select a meeting first", true);
        return;
    }
    const std::string text = QString::fromStdString(m_pasteAttendeesText).trimmed().toStdString();
    if (text.empty())
        return;
    const std::vector<PastedAttendee> entries = parsePastedAttendees(text);
    if (entries.empty()) {
        setPasteResult("Could not parse any attendees", true);
        return;
    }

    const std::int64_t meeting = *m_selectedMeetingId;
    WorkspaceStore &store = m_services.store;
    int existing = 0;
    int created = 0;
    for (const PastedAttendee &entry : entries) {
        const QString name = lowered(entry.name);
        const auto known = std::find_if(m_attendees.begin(), m_attendees.end(), [&name](const SuperAttendee &a) {
            return lowered(a.name) == name;
        });
        if (known != m_attendees.end()) {
            store.linkAttendeeToMeeting(meeting, known->id);
            ++existing;
            continue;
        }
        const std::int64_t id = store.insertAttendee(entry.name, AttendeeRole::contact);
        if (id > 0)
            store.linkAttendeeToMeeting(meeting, id);
        ++created;
    }
    reloadAttendees();
    reloadMeetingAttendees(meeting);
    setPasteResult("Added " + std::to_string(entries.size()) + ": " + std::to_string(existing) + " existing, " +
                       std::to_string(created) + " new",
                   false);
    setPasteAttendeesText("");
}

// --- Audio import ------------------------------------------------------------------

void SuperUserViewModel::importAudio(const std::filesystem::path &file)
{
    if (m_isImportingAudio)
        return;
    assign(m_isImportingAudio, true, &SuperUserViewModel::isImportingAudioChanged);
    assign(m_importStatus, "Importing " + file.filename().string() + "...", &SuperUserViewModel::importStatusChanged);
    m_importedRecording.reset();
    m_importStatusRecording.reset();

    const Date now = m_services.clock.now();
    const AudioImporter *importer = &m_importer;
    TranscriptionQueue *queue = &m_services.transcriptionQueue;
    QPointer<SuperUserViewModel> model(this);
    // The worker finishes before the model (and its importer) goes; the result is
    // applied on the main thread even when the model is gone by then, so that a
    // completed import is always queued and announced.
    m_importWorker->submit([importer, queue, model, file, now] {
        AudioImporter::Outcome outcome = importer->importFile(file, now);
        QueuedCall::postToApplication([queue, model, outcome = std::move(outcome)] {
            if (outcome.recording) {
                queue->enqueueJob(outcome.recording->id);
                NotificationCenter::shared().post(meetingListChanged);
            }
            if (model)
                model->finishImport(outcome);
        });
    });
}

void SuperUserViewModel::finishImportTranscription(std::int64_t audioSegmentId, bool completed)
{
    if (!m_importedRecording || m_importedRecording->id != audioSegmentId)
        return;
    assign(m_importStatus, m_importedRecording->status + (completed ? " Transcribed." : " Transcription failed."),
           &SuperUserViewModel::importStatusChanged);
    m_importedRecording.reset();
}

void SuperUserViewModel::finishImport(const AudioImporter::Outcome &outcome)
{
    m_importedRecording.reset();
    if (outcome.recording) {
        loadData();
        m_importStatusRecording = outcome.recording->id;
        m_importedRecording = ImportedRecording{
            outcome.recording->id,
            "Imported (" + std::to_string(static_cast<long long>(outcome.recording->duration)) + "s)."};
        assign(m_importStatus, m_importedRecording->status + " Transcription queued.",
               &SuperUserViewModel::importStatusChanged);
    } else {
        assign(m_importStatus, "Import failed: " + outcome.error, &SuperUserViewModel::importStatusChanged);
    }
    assign(m_isImportingAudio, false, &SuperUserViewModel::isImportingAudioChanged);
}
