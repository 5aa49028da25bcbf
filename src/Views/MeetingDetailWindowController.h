#pragma once

#include "Storage/Records.h"
#include "Views/MeetingDetailView.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

// Opens a recording in the meeting review window; at most one is open at a time.
// Closing the window posts "com.lumora.meetingDetailWindowClosing".
class MeetingDetailWindowController
{
public:
    static MeetingDetailWindowController &shared();

    // Closes the open review window, if any, and opens one on `recording`, moved
    // to `seekTo` seconds from its start when given. Main thread only.
    void showMeeting(const AudioSegmentRecord &recording, std::optional<double> seekTo = std::nullopt);

    // The open window, if any.
    QWidget *window() const { return m_window; }
    MeetingDetailView *view() const { return m_window; }

    // "Meeting - " and the recording's start, e.g. "Meeting - Mar 2, 2026 at 2:05 PM".
    static QString windowTitle(const AudioSegmentRecord &recording);

    // Where the windows find their store, queue and sound output; the shared
    // objects unless tests set their own.
    void setServices(std::function<MeetingDetailServices()> services) { m_services = std::move(services); }

private:
    QPointer<MeetingDetailView> m_window;
    std::function<MeetingDetailServices()> m_services = MeetingDetailServices::standard;
};
