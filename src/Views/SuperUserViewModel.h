#pragma once

#include "Storage/Records.h"
#include "Views/AudioImporter.h"
#include "Views/ChatCompletionClient.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Clock;
class WorkspaceStore;
class FileEncryptor;
class TranscriptionQueue;
class UserDefaults;
class WorkerPool;

// The super user workspace's one state object, usable without a window: the
// meetings and contacts lists, the selection of a meeting or a contact, the
// address book (contacts, the owner, links of contacts to meetings, attributions
// of transcript segments), the import of an audio file as a recording queued
// for transcription, the Markdown export and the analysis of a meeting by the
// chat-completion service. Lives on the main thread and calls the store there; each
// published field has a change signal, sent on every assignment.
class SuperUserViewModel : public QObject
{
    Q_OBJECT

public:
    using Date = std::chrono::system_clock::time_point;

    // Which list the sidebar shows; `transcripts` is labelled "Meetings".
    enum class SidebarTab { transcripts, contacts };

    // What the centre column shows: one meeting, the meetings of one contact, or nothing.
    struct ContentMode
    {
        enum class Kind { meeting, attendeeMeetings, empty };
        Kind kind = Kind::empty;
        std::int64_t id = 0; // the recording's or the contact's row id; 0 when empty

        static ContentMode meeting(std::int64_t id) { return {Kind::meeting, id}; }
        static ContentMode attendeeMeetings(std::int64_t id) { return {Kind::attendeeMeetings, id}; }
        static ContentMode empty() { return {}; }
        friend bool operator==(const ContentMode &, const ContentMode &) = default;
    };

    // The analysis of the selected recording; `error` carries the message shown.
    struct AnalysisState
    {
        enum class Kind { error, idle, analyzing, completed };
        Kind kind = Kind::idle;
        std::string message;

        static AnalysisState error(std::string message) { return {Kind::error, std::move(message)}; }
        static AnalysisState idle() { return {}; }
        static AnalysisState analyzing() { return {Kind::analyzing, {}}; }
        static AnalysisState completed() { return {Kind::completed, {}}; }
        friend bool operator==(const AnalysisState &, const AnalysisState &) = default;
    };

    // One entry of a pasted attendee list; the address only helps to find a name.
    struct PastedAttendee
    {
        std::string name;
        std::optional<std::string> email;
        friend bool operator==(const PastedAttendee &, const PastedAttendee &) = default;
    };

    // What the model works with; each must outlive the model and any import it started.
    struct Services
    {
        WorkspaceStore &store;
        TranscriptionQueue &transcriptionQueue;
        FileEncryptor &fileEncryptor;
        Clock &clock;            // the instant that names an imported file
        std::filesystem::path dataRoot;
        UserDefaults &defaults;  // the export folder, and an API key older versions kept there
        // The service that analyses meetings, and the keyring account of the user's key for it.
        ChatCompletionClient chat = ChatCompletionClient::configured();
        std::string apiKeyAccount = "super_api_key";
    };

    // A model over the application's store, queue, encryptor, clock, data root and settings.
    explicit SuperUserViewModel(QObject *parent = nullptr);
    explicit SuperUserViewModel(Services services, QObject *parent = nullptr);
    // Waits for a running import's file work and a running export; an import's
    // result is still applied (the job queued, the change posted) without this model.
    ~SuperUserViewModel() override;

    // Published fields.
    SidebarTab sidebarTab() const { return m_sidebarTab; }
    void setSidebarTab(SidebarTab tab);
    const std::vector<AudioSegmentRecord> &meetings() const { return m_meetings; }
    std::optional<std::int64_t> selectedMeetingId() const { return m_selectedMeetingId; }
    const std::optional<AudioSegmentRecord> &selectedMeeting() const { return m_selectedMeeting; }
    const std::vector<TranscriptRecord> &meetingTranscripts() const { return m_meetingTranscripts; }
    const std::vector<SuperAttendee> &attendees() const { return m_attendees; }
    const std::optional<SuperAttendee> &selectedAttendee() const { return m_selectedAttendee; }
    const std::vector<AudioSegmentRecord> &attendeeMeetings() const { return m_attendeeMeetings; }
    const std::vector<SuperAttendee> &meetingAttendees() const { return m_meetingAttendees; }
    const std::map<std::int64_t, SuperSpeakerAttribution> &attributions() const { return m_attributions; }
    const ContentMode &contentMode() const { return m_contentMode; }
    bool isExporting() const { return m_isExporting; }
    const std::string &exportProgress() const { return m_exportProgress; }
    bool isImportingAudio() const { return m_isImportingAudio; }
    const std::string &importStatus() const { return m_importStatus; }
    const std::string &contactSearch() const { return m_contactSearch; }
    void setContactSearch(const std::string &text);
    const std::string &pasteAttendeesText() const { return m_pasteAttendeesText; }
    void setPasteAttendeesText(const std::string &text);
    const std::string &pasteResult() const { return m_pasteResult; }
    bool pasteResultIsError() const { return m_pasteResultIsError; }
    const std::optional<MeetingSummaryRecord> &meetingSummary() const { return m_meetingSummary; }
    const std::map<std::int64_t, std::string> &meetingNames() const { return m_meetingNames; }
    const AnalysisState &analysisState() const { return m_analysisState; }
    const std::string &editName() const { return m_editName; }
    void setEditName(const std::string &text);
    const std::string &editTitle() const { return m_editTitle; }
    void setEditTitle(const std::string &text);
    const std::string &editOrganization() const { return m_editOrganization; }
    void setEditOrganization(const std::string &text);
    const std::string &editInterests() const { return m_editInterests; }
    void setEditInterests(const std::string &text);
    const std::string &editNotes() const { return m_editNotes; }
    void setEditNotes(const std::string &text);

    // Derived values.
    // The header's title: the analysed name, else the recording's application, else "Meeting".
    std::string displayMeetingName() const;
    // The first contact marked as the owner, in `attendees` order.
    std::optional<SuperAttendee> ownerAttendee() const;
    // `attendees` whose name, organization or title holds `contactSearch`, ignoring case.
    std::vector<SuperAttendee> filteredAttendees() const;

    // Lists and selection.
    void loadData();
    // After recorded data was deleted: the lists are read again, a selected
    // recording that went is no longer shown, and neither is a status line
    // about an import that went.
    void followDeletion();
    void selectMeeting(const AudioSegmentRecord &meeting);
    void selectAttendee(const SuperAttendee &attendee);

    // Contacts, links and attributions.
    void addAttendee(const std::string &name, AttendeeRole role = AttendeeRole::contact);
    void saveAttendee();
    void setAsOwner(const SuperAttendee &attendee);
    void deleteSelectedAttendee();
    void linkAttendeeToCurrentMeeting(const SuperAttendee &attendee);
    void unlinkAttendeeFromCurrentMeeting(const SuperAttendee &attendee);
    void parseAndLinkPastedAttendees();
    void attributeTranscript(std::int64_t transcriptId, const SuperAttendee &attendee);
    void removeTranscriptAttribution(std::int64_t transcriptId);

    // The entries of a pasted list of names and addresses, separated by commas and
    // line feeds, without repeats (ignoring case; the first spelling wins).
    static std::vector<PastedAttendee> parsePastedAttendees(const std::string &text);

    // The Markdown of one meeting: a header with its application, date and length
    // when its start time reads, then runs of one speaker, each headed by the
    // speaker and the time of its first words. A row's attributed contact names
    // its speaker; "You" becomes `ownerName` when one is given.
    static std::string formatTranscriptAsMarkdown(const AudioSegmentRecord &segment,
                                                  const std::vector<TranscriptRecord> &transcripts,
                                                  const std::map<std::int64_t, std::string> &attributions,
                                                  const std::optional<std::string> &ownerName);
    // The selected meeting's Markdown with its attributions and the owner's name;
    // empty without a selection.
    std::string formattedTranscript() const;
    // "<yyyy-MM-dd_HHmm>_<application>.md" in local time.
    static std::string generateFileName(const AudioSegmentRecord &segment);
    // Writes every transcribed meeting as a Markdown file into the folder of the
    // setting "super_export_folder". Returns at once; progress arrives in
    // `exportProgress`.
    void exportAllMeetings();

    // Copies, seals and registers the audio file as a completed meeting recording
    // and queues it for transcription. Returns at once; the outcome arrives in
    // `importStatus`. Does nothing while an import runs.
    void importAudio(const std::filesystem::path &file);

    // Has the selected meeting's transcript analysed with the user's key from the
    // keyring. Returns at once; the outcome arrives in `analysisState`,
    // `meetingSummary` and `meetingNames`. A stored analysis stays until a new
    // one replaces it; an outcome shows only while its meeting is selected, but
    // a new name always reaches `meetingNames`. The request runs to its end even
    // when the model goes first, and its result is still stored.
    void analyzeMeeting();
    // The same, with the stored analysis hidden while the new one runs.
    void reanalyzeMeeting();

signals:
    void sidebarTabChanged();
    void meetingsChanged();
    void selectedMeetingIdChanged();
    void selectedMeetingChanged();
    void meetingTranscriptsChanged();
    void attendeesChanged();
    void selectedAttendeeChanged();
    void attendeeMeetingsChanged();
    void meetingAttendeesChanged();
    void attributionsChanged();
    void contentModeChanged();
    void isExportingChanged();
    void exportProgressChanged();
    void isImportingAudioChanged();
    void importStatusChanged();
    void contactSearchChanged();
    void pasteAttendeesTextChanged();
    void pasteResultChanged();
    void pasteResultIsErrorChanged();
    void meetingSummaryChanged();
    void meetingNamesChanged();
    void analysisStateChanged();
    void editNameChanged();
    void editTitleChanged();
    void editOrganizationChanged();
    void editInterestsChanged();
    void editNotesChanged();

private:
    // Every assignment of a published field is announced, changed or not.
    template<typename T>
    void assign(T &field, T value, void (SuperUserViewModel::*changed)())
    {
        field = std::move(value);
        emit(this->*changed)();
    }

    void reloadAttendees();
    void reloadMeetingAttendees(std::int64_t audioSegmentId);
    void reloadAttributions(std::int64_t audioSegmentId);
    void setPasteResult(const std::string &text, bool isError);
    void finishImport(const AudioImporter::Outcome &outcome);
    // The end of the transcription of a recording; the status line follows the
    // last import's.
    void finishImportTranscription(std::int64_t audioSegmentId, bool completed);
    void finishAnalysis(std::int64_t audioSegmentId, const std::optional<MeetingSummaryRecord> &stored);
    void failAnalysis(std::int64_t audioSegmentId, const std::string &message);

    Services m_services;
    AudioImporter m_importer;
    // The import's and the export's worker threads, joined when the model goes.
    std::unique_ptr<WorkerPool> m_importWorker;
    std::unique_ptr<WorkerPool> m_exportWorker;

    SidebarTab m_sidebarTab = SidebarTab::transcripts;
    std::vector<AudioSegmentRecord> m_meetings;
    std::optional<std::int64_t> m_selectedMeetingId;
    std::optional<AudioSegmentRecord> m_selectedMeeting;
    std::vector<TranscriptRecord> m_meetingTranscripts;
    std::vector<SuperAttendee> m_attendees;
    std::optional<SuperAttendee> m_selectedAttendee;
    std::vector<AudioSegmentRecord> m_attendeeMeetings;
    std::vector<SuperAttendee> m_meetingAttendees;
    std::map<std::int64_t, SuperSpeakerAttribution> m_attributions;
    ContentMode m_contentMode;
    bool m_isExporting = false;
    std::string m_exportProgress;
    bool m_isImportingAudio = false;
    std::string m_importStatus;
    // The last import's recording while its transcription is queued, and the
    // start of its status line ("Imported (2s).").
    struct ImportedRecording
    {
        std::int64_t id;
        std::string status;
    };
    std::optional<ImportedRecording> m_importedRecording;
    // The recording the import status line speaks of, also once transcribed.
    std::optional<std::int64_t> m_importStatusRecording;
    std::string m_contactSearch;
    std::string m_pasteAttendeesText;
    std::string m_pasteResult;
    bool m_pasteResultIsError = false;
    std::optional<MeetingSummaryRecord> m_meetingSummary;
    std::map<std::int64_t, std::string> m_meetingNames;
    AnalysisState m_analysisState;
    std::string m_editName;
    std::string m_editTitle;
    std::string m_editOrganization;
    std::string m_editInterests;
    std::string m_editNotes;
};
