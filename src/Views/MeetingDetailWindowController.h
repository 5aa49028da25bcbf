#pragma once

#include "Storage/Records.h"

#include <QPointer>
#include <QWidget>

#include <optional>

// Opens a recording in the meeting review window; at most one is open at a time.
// This holds the window's frame (title, sizes, placement) around a plain summary
// of the recording until the review window itself takes its place.
class MeetingDetailWindowController
{
public:
    static MeetingDetailWindowController &shared();

    // Closes the open review window, if any, and opens one on `recording`, moved
    // to `seekTo` seconds from its start when given. Main thread only.
    void showMeeting(const AudioSegmentRecord &recording, std::optional<double> seekTo = std::nullopt);

    // The open window, if any.
    QWidget *window() const { return m_window; }

    // "Meeting - " and the recording's start, e.g. "Meeting - Mar 2, 2026 at 2:05 PM".
    static QString windowTitle(const AudioSegmentRecord &recording);

private:
    QPointer<QWidget> m_window;
};
