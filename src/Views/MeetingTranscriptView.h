#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QSplitter;
class QStackedLayout;
class QStackedWidget;
class QToolButton;
class SuperUserViewModel;
class TranscriptBlockList;

// The selected meeting in the workspace's centre column: a header with the
// title, date, application badge, analysis control and length; under it the
// summary pane above the transcript pane, or "No transcript available".
class MeetingTranscriptView : public QWidget
{
public:
    explicit MeetingTranscriptView(SuperUserViewModel &model, QWidget *parent = nullptr);

    // The transcript blocks of the upper pane (shown while there is no summary) and the lower one.
    TranscriptBlockList *upperBlocks() const { return m_upperBlocks; }
    TranscriptBlockList *lowerBlocks() const { return m_lowerBlocks; }

private:
    void showMeeting();
    void showAnalysis();

    SuperUserViewModel &m_model;
    QWidget *m_content = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_date = nullptr;
    QLabel *m_appBadge = nullptr;
    QLabel *m_durationBadge = nullptr;
    QWidget *m_analyzing = nullptr;
    QPushButton *m_analyze = nullptr;
    QToolButton *m_reanalyze = nullptr;
    QStackedLayout *m_body = nullptr;
    QSplitter *m_split = nullptr;
    QStackedWidget *m_summaryPane = nullptr;
    QLabel *m_summaryText = nullptr;
    QLabel *m_errorText = nullptr;
    TranscriptBlockList *m_upperBlocks = nullptr;
    TranscriptBlockList *m_lowerBlocks = nullptr;
};
