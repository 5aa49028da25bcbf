#include "App/CaptureSchedulerRunner.h"

#include "App/AppState.h"
#include "App/LumoraWindows.h"
#include "Capture/FrameProcessor.h"
#include "Capture/MeetingAudioCaptureManager.h"

#include <QPointer>

namespace {
// What the capture tick's meeting check changes: the central state's flags and
// the recorder. Every call comes on the main thread.
class MeetingHost : public CaptureScheduler::MeetingHost
{
public:
    MeetingHost(AppState &state, MeetingAudioCaptureManager &recorder) : m_state(&state), m_recorder(recorder) {}

    bool isRecording() const override { return m_recorder.isRecording(); }
    bool isMeetingRecording() const override { return m_state && m_state->isMeetingRecording(); }
    void setMeetingRecording(bool value) override
    {
        if (m_state)
            m_state->setIsMeetingRecording(value);
    }
    void setAudioRecording(bool value) override
    {
        if (m_state)
            m_state->setIsAudioRecording(value);
    }
    void startMeetingRecording(const std::string &meetingApp, const std::optional<std::string> &meetingTitle) override
    {
        m_recorder.startMeetingRecording(meetingApp, meetingTitle);
    }
    void stopMeetingRecording() override { m_recorder.stopMeetingRecording(); }

private:
    QPointer<AppState> m_state;
    MeetingAudioCaptureManager &m_recorder;
};
} // namespace

CaptureSchedulerRunner::CaptureSchedulerRunner(std::chrono::seconds interval, AppState &state,
                                               MeetingAudioCaptureManager &recorder)
    : CaptureSchedulerRunner(interval, state, recorder, std::make_shared<FrameProcessor>(), ownWindowsKnown())
{
}

CaptureScheduler::Collaborators CaptureSchedulerRunner::ownWindowsKnown()
{
    CaptureScheduler::Collaborators collaborators;
    // Lumora's own windows are never captured, whatever the desktop names as active.
    collaborators.isOwnWindowInFront = [](const std::optional<RunningApplication> &frontmost) {
        return LumoraWindows::shared().isInFront(frontmost ? std::optional<std::uint32_t>(frontmost->window)
                                                           : std::nullopt);
    };
    return collaborators;
}

CaptureSchedulerRunner::CaptureSchedulerRunner(std::chrono::seconds interval, AppState &state,
                                               MeetingAudioCaptureManager &recorder,
                                               std::shared_ptr<FrameProcessor> frameProcessor,
                                               CaptureScheduler::Collaborators collaborators)
{
    // The scheduler keeps the processor to one frame at a time, also when ticks
    // overlap after a hang; the frame is shared, not copied.
    collaborators.frameSink = [processor = std::move(frameProcessor)](std::shared_ptr<const Image> frame,
                                                                      const std::optional<RunningApplication> &app,
                                                                      const std::optional<std::string> &title) {
        return processor->processFrame(std::move(frame), app, title);
    };
    collaborators.meetingHost = std::make_shared<MeetingHost>(state, recorder);
    m_scheduler = CaptureScheduler::create(double(interval.count()), std::move(collaborators));
}

CaptureSchedulerRunner::~CaptureSchedulerRunner()
{
    m_wakeRestart.shutdown();
}

void CaptureSchedulerRunner::start(std::function<void(FrameOutcome)> onCapture)
{
    m_scheduler->start(std::move(onCapture));
}

void CaptureSchedulerRunner::stop()
{
    m_scheduler->stop();
}

bool CaptureSchedulerRunner::finishBy(std::chrono::steady_clock::time_point deadline)
{
    return m_wakeRestart.shutdownBy(deadline) && m_scheduler->finishBy(deadline);
}

void CaptureSchedulerRunner::restartStreamAfterWake()
{
    m_wakeRestart.submit([this] { m_scheduler->restartStreamAfterWake(); });
}
