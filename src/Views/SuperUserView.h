#pragma once

#include "Views/SuperUserSidebar.h"
#include "Views/SuperUserViewModel.h"

#include <QWidget>

#include <functional>
#include <memory>

class MeetingTranscriptView;
class QLabel;
class QSplitter;
class QStackedWidget;
class SuperMeetingList;

// The workspace window's content: the sidebar, the centre column (the selected
// meeting, the selected contact's meetings, or the welcome text) and the
// right-hand column (the meeting's action items and attendees, or the contact's
// details). Owns its workspace model, which loads its lists when the view is
// first shown and again whenever a window of the application becomes active.
class SuperUserView : public QWidget
{
public:
    using ModelFactory = std::function<std::unique_ptr<SuperUserViewModel>()>;

    explicit SuperUserView(ModelFactory makeModel = defaultModel, SuperUserSidebar::Dialogs dialogs = {},
                           QWidget *parent = nullptr);
    ~SuperUserView() override;

    SuperUserViewModel &model() const { return *m_model; }
    SuperUserSidebar *sidebar() const { return m_sidebar; }
    MeetingTranscriptView *meetingView() const { return m_meetingView; }

    static std::unique_ptr<SuperUserViewModel> defaultModel();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showContent();
    void showAttendeeMeetings();

    std::unique_ptr<SuperUserViewModel> m_model;
    bool m_loaded = false;
    SuperUserSidebar *m_sidebar = nullptr;
    QStackedWidget *m_centre = nullptr;
    MeetingTranscriptView *m_meetingView = nullptr;
    QWidget *m_attendeeMeetingsView = nullptr;
    QLabel *m_attendeeMeetingsTitle = nullptr;
    QLabel *m_attendeeMeetingsCount = nullptr;
    QStackedWidget *m_attendeeMeetingsPages = nullptr;
    SuperMeetingList *m_attendeeMeetings = nullptr;
    QLabel *m_noAttendeeMeetings = nullptr;
    QStackedWidget *m_right = nullptr;
};
