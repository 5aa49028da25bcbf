// The analysis of a meeting by the chat-completion service and its storage.
#include "Views/SuperUserViewModel.h"

#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/WorkerPool.h"
#include "Security/KeychainStore.h"
#include "Storage/WorkspaceStore.h"

#include <QPointer>

namespace {

// Analyses belong to the application rather than to a window: closing the
// workspace lets a running request finish and its result be stored. Requests
// still running when the application ends are abandoned.
struct AnalysisRunner
{
    StopSignal quitting;
    WorkerPool pool{4};

    ~AnalysisRunner()
    {
        quitting.request();
        pool.shutdown();
    }
};

AnalysisRunner &analysisRunner()
{
    static AnalysisRunner runner;
    return runner;
}

} // namespace

void SuperUserViewModel::analyzeMeeting()
{
    if (!m_selectedMeeting)
        return;
    const std::int64_t id = m_selectedMeeting->id;
    if (m_meetingTranscripts.empty()) {
        assign(m_analysisState, AnalysisState::error("No transcript available to analyze"),
               &SuperUserViewModel::analysisStateChanged);
        return;
    }
    KeychainStore::migrateFromUserDefaults(m_services.apiKeyAccount, m_services.defaults);
    const std::optional<std::string> key = KeychainStore::get(m_services.apiKeyAccount);
    if (!key || key->empty()) {
        assign(m_analysisState, AnalysisState::error("API key not set. Add it in Settings > Meetings."),
               &SuperUserViewModel::analysisStateChanged);
        return;
    }
    assign(m_analysisState, AnalysisState::analyzing(), &SuperUserViewModel::analysisStateChanged);

    const std::string transcript = ChatCompletionClient::capTranscript(formattedTranscript());
    std::vector<std::string> attendeeNames;
    for (const SuperAttendee &attendee : m_meetingAttendees)
        attendeeNames.push_back(attendee.name);
    const std::optional<SuperAttendee> owner = ownerAttendee();
    const std::string ownerName = owner ? owner->name : "the meeting owner";

    AnalysisRunner &runner = analysisRunner();
    ChatCompletionClient chat = m_services.chat;
    chat.cancel = &runner.quitting;
    WorkspaceStore *store = &m_services.store;
    QPointer<SuperUserViewModel> model(this);
    runner.pool.submit([=, key = *key] {
        std::optional<MeetingSummaryRecord> stored;
        try {
            const ChatCompletionClient::Analysis analysis = chat.analyze(key, transcript, attendeeNames, ownerName);
            if (store->saveMeetingSummary(id, analysis.meetingName, analysis.summary, analysis.ownerActionItems,
                                          analysis.othersActionItems))
                stored = store->getMeetingSummary(id);
        } catch (const std::exception &error) {
            // A service may echo the key in its message; it is never shown whole.
            const std::string concealed = ChatCompletionClient::concealing(error.what(), key);
            QueuedCall::post(model, [model, id, message = ChatCompletionClient::capText(concealed, ChatCompletionClient::maxErrorCharacters)] {
                if (model)
                    model->failAnalysis(id, message);
            });
            return;
        }
        QueuedCall::post(model, [model, id, stored] {
            if (model)
                model->finishAnalysis(id, stored);
        });
    });
}

void SuperUserViewModel::reanalyzeMeeting()
{
    if (!m_selectedMeetingId)
        return;
    // The stored analysis stays in the store until a new one replaces it.
    assign(m_meetingSummary, std::optional<MeetingSummaryRecord>(), &SuperUserViewModel::meetingSummaryChanged);
    assign(m_analysisState, AnalysisState::idle(), &SuperUserViewModel::analysisStateChanged);
    analyzeMeeting();
}

void SuperUserViewModel::finishAnalysis(std::int64_t audioSegmentId, const std::optional<MeetingSummaryRecord> &stored)
{
    if (!stored) {
        failAnalysis(audioSegmentId, "Failed to save the analysis. Try re-analyzing.");
        return;
    }
    std::map<std::int64_t, std::string> names = m_meetingNames;
    names[audioSegmentId] = stored->meetingName;
    assign(m_meetingNames, std::move(names), &SuperUserViewModel::meetingNamesChanged);
    if (m_selectedMeetingId != audioSegmentId)
        return;
    assign(m_meetingSummary, stored, &SuperUserViewModel::meetingSummaryChanged);
    assign(m_analysisState, AnalysisState::completed(), &SuperUserViewModel::analysisStateChanged);
}

void SuperUserViewModel::failAnalysis(std::int64_t audioSegmentId, const std::string &message)
{
    if (m_selectedMeetingId != audioSegmentId)
        return;
    assign(m_analysisState, AnalysisState::error(message), &SuperUserViewModel::analysisStateChanged);
}
