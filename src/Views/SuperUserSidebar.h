#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>

class AttendeeList;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QStackedLayout;
class QToolButton;
class SuperMeetingList;
class SuperUserViewModel;

// The workspace's left column: the "Meetings" / "Contacts" switch, then either
// the meetings with export, import and refresh, or the contacts with the search
// field and the add button.
class SuperUserSidebar : public QWidget
{
public:
    // The two modal questions the sidebar asks; tests answer them without a dialog.
    struct Dialogs
    {
        // The audio file to import; none when the user cancels.
        std::function<std::optional<std::filesystem::path>(QWidget *parent)> chooseAudioFile = showImportAudioPanel;
        // The name typed for a new contact, as typed; none when the user cancels.
        std::function<std::optional<QString>(QWidget *parent)> askContactName = showAddAttendeeDialog;
    };

    SuperUserSidebar(SuperUserViewModel &model, Dialogs dialogs, QWidget *parent = nullptr);

    // At least 240 wide, and wide enough for its toolbar's labelled buttons.
    QSize minimumSizeHint() const override;

    // "Import Audio for Transcription": one existing file of an audio type.
    static std::optional<std::filesystem::path> showImportAudioPanel(QWidget *parent);
    // "Add Contact": the name typed into its "Full name" field when the user answers "Add".
    static std::optional<QString> showAddAttendeeDialog(QWidget *parent);

private:
    void showTab();
    void showMeetings();
    void showContacts();
    void showExportState();
    void showImportState();

    SuperUserViewModel &m_model;
    Dialogs m_dialogs;
    QButtonGroup *m_tabs = nullptr;
    QStackedLayout *m_pages = nullptr;
    QToolButton *m_export = nullptr;
    QToolButton *m_import = nullptr;
    QLabel *m_count = nullptr;
    QLabel *m_exportStatus = nullptr;
    QLabel *m_importStatus = nullptr;
    QStackedLayout *m_meetingPages = nullptr;
    SuperMeetingList *m_meetings = nullptr;
    QLineEdit *m_search = nullptr;
    QStackedLayout *m_contactPages = nullptr;
    AttendeeList *m_contacts = nullptr;
};
