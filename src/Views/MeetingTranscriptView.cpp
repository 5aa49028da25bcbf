#include "Views/MeetingTranscriptView.h"

#include "Platform/Core/DateFormatting.h"
#include "Storage/TimeFormatting.h"
#include "Views/BusyIndicator.h"
#include "Views/PopoverStyle.h"
#include "Views/SuperUserViewModel.h"
#include "Views/SymbolImage.h"
#include "Views/TranscriptBlockList.h"
#include "Views/WorkspaceRowText.h"
#include "Views/WorkspaceStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

using AnalysisKind = SuperUserViewModel::AnalysisState::Kind;

enum SummaryPage { summaryPage, errorPage, analyzingPage, transcriptPage };

QWidget *centred(QWidget *parent, QWidget *top, QLabel *text)
{
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->addStretch(1);
    top->setParent(box);
    layout->addWidget(top, 0, Qt::AlignHCenter);
    text->setParent(box);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(text);
    layout->addStretch(1);
    return box;
}

} // namespace

MeetingTranscriptView::MeetingTranscriptView(SuperUserViewModel &model, QWidget *parent)
    : QWidget(parent),
      m_model(model)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_content = new QWidget(this);
    outer->addWidget(m_content);
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Header.
    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    m_title = PopoverStyle::label(QString(), PopoverStyle::TextStyle::headline, m_content);
    m_title->setObjectName(QStringLiteral("meetingTitle"));
    titles->addWidget(m_title);
    auto *dateRow = new QHBoxLayout;
    dateRow->setSpacing(6);
    m_date = PopoverStyle::label(QString(), PopoverStyle::TextStyle::caption, m_content, PopoverStyle::secondary());
    m_date->setObjectName(QStringLiteral("meetingDate"));
    // In a narrow centre column the date takes a second line rather than losing its end.
    m_date->setWordWrap(true);
    m_appBadge = WorkspaceStyle::badge(QStringLiteral("appBadge"), QString(), PopoverStyle::blue(), PopoverStyle::blue(),
                                       0.1, 3, m_content);
    dateRow->addWidget(m_date);
    dateRow->addWidget(m_appBadge);
    dateRow->addStretch(1);
    titles->addLayout(dateRow);
    header->addLayout(titles, 1);

    m_analyzing = new QWidget(m_content);
    m_analyzing->setObjectName(QStringLiteral("analyzingControl"));
    auto *analyzingLayout = new QHBoxLayout(m_analyzing);
    analyzingLayout->setContentsMargins(0, 0, 0, 0);
    analyzingLayout->addWidget(new BusyIndicator(12, m_analyzing));
    analyzingLayout->addWidget(PopoverStyle::label(QStringLiteral("Analyzing..."), PopoverStyle::TextStyle::caption,
                                                   m_analyzing, PopoverStyle::secondary()));
    header->addWidget(m_analyzing);
    m_analyze = new QPushButton(SymbolImage::tintedIcon("sparkles", PopoverStyle::purple()), QStringLiteral("Analyze"),
                                m_content);
    m_analyze->setObjectName(QStringLiteral("analyzeButton"));
    m_analyze->setFont(PopoverStyle::font(PopoverStyle::TextStyle::caption));
    QPalette tinted = m_analyze->palette();
    tinted.setColor(QPalette::ButtonText, PopoverStyle::purple());
    m_analyze->setPalette(tinted);
    header->addWidget(m_analyze);
    m_reanalyze = WorkspaceStyle::symbolButton("arrow.clockwise", QStringLiteral("Re-analyze"), QColor(), m_content);
    m_reanalyze->setObjectName(QStringLiteral("reanalyzeButton"));
    header->addWidget(m_reanalyze);
    m_durationBadge = WorkspaceStyle::badge(QStringLiteral("durationBadge"), QString(), QColor(), PopoverStyle::secondary(),
                                            0.1, 4, m_content);
    m_durationBadge->setFont(PopoverStyle::font(PopoverStyle::TextStyle::caption));
    header->addWidget(m_durationBadge);
    layout->addLayout(header);
    layout->addWidget(PopoverStyle::divider(m_content));

    // Body: the two panes, or the note that there is no transcript.
    auto *bodyHost = new QWidget(m_content);
    m_body = new QStackedLayout(bodyHost);
    m_split = new QSplitter(Qt::Vertical, bodyHost);
    m_split->setChildrenCollapsible(false);
    m_summaryPane = new QStackedWidget(m_split);
    m_summaryPane->setObjectName(QStringLiteral("summaryPane"));
    m_summaryPane->setMinimumHeight(150);

    auto *summaryScroll = new QScrollArea(m_summaryPane);
    summaryScroll->setWidgetResizable(true);
    summaryScroll->setFrameShape(QFrame::NoFrame);
    auto *summaryColumn = new QWidget(summaryScroll);
    auto *summaryLayout = new QVBoxLayout(summaryColumn);
    summaryLayout->setContentsMargins(16, 12, 16, 12);
    QLabel *summaryHeading = PopoverStyle::label(QStringLiteral("Summary"), PopoverStyle::TextStyle::body, summaryColumn,
                                                 PopoverStyle::secondary());
    QFont semibold = summaryHeading->font();
    semibold.setWeight(QFont::DemiBold);
    summaryHeading->setFont(semibold);
    summaryLayout->addWidget(summaryHeading);
    m_summaryText = PopoverStyle::label(QString(), PopoverStyle::TextStyle::body, summaryColumn);
    m_summaryText->setObjectName(QStringLiteral("summaryText"));
    m_summaryText->setWordWrap(true);
    m_summaryText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    summaryLayout->addWidget(m_summaryText);
    summaryLayout->addStretch(1);
    summaryScroll->setWidget(summaryColumn);
    m_summaryPane->insertWidget(summaryPage, summaryScroll);

    m_errorText = PopoverStyle::label(QString(), PopoverStyle::TextStyle::caption, nullptr, PopoverStyle::secondary());
    m_errorText->setObjectName(QStringLiteral("analysisError"));
    m_summaryPane->insertWidget(errorPage, centred(m_summaryPane, PopoverStyle::symbol("exclamationmark.triangle.fill",
                                                                                      PopoverStyle::orange(), nullptr, 24),
                                                   m_errorText));
    m_summaryPane->insertWidget(analyzingPage,
                                centred(m_summaryPane, new BusyIndicator(20, nullptr),
                                        PopoverStyle::label(QStringLiteral("Analyzing meeting transcript..."),
                                                            PopoverStyle::TextStyle::caption, nullptr,
                                                            PopoverStyle::secondary())));
    m_upperBlocks = new TranscriptBlockList(model, m_summaryPane);
    m_upperBlocks->setObjectName(QStringLiteral("upperTranscript"));
    m_summaryPane->insertWidget(transcriptPage, m_upperBlocks);

    auto *transcriptPane = new QWidget(m_split);
    transcriptPane->setMinimumHeight(80);
    auto *transcriptLayout = new QVBoxLayout(transcriptPane);
    transcriptLayout->setContentsMargins(0, 0, 0, 0);
    transcriptLayout->setSpacing(0);
    auto *transcriptHeading = new QWidget(transcriptPane);
    WorkspaceStyle::setBackground(transcriptHeading, QPalette::Button);
    auto *headingLayout = new QHBoxLayout(transcriptHeading);
    headingLayout->setContentsMargins(12, 4, 12, 4);
    QLabel *transcriptTitle = PopoverStyle::label(QStringLiteral("Transcript"), PopoverStyle::TextStyle::caption,
                                                  transcriptHeading, PopoverStyle::secondary());
    transcriptTitle->setFont(PopoverStyle::font(PopoverStyle::TextStyle::caption, true));
    headingLayout->addWidget(transcriptTitle);
    headingLayout->addStretch(1);
    transcriptLayout->addWidget(transcriptHeading);
    transcriptLayout->addWidget(PopoverStyle::divider(transcriptPane));
    m_lowerBlocks = new TranscriptBlockList(model, transcriptPane);
    m_lowerBlocks->setObjectName(QStringLiteral("lowerTranscript"));
    transcriptLayout->addWidget(m_lowerBlocks, 1);
    m_split->addWidget(m_summaryPane);
    m_split->addWidget(transcriptPane);
    m_split->setSizes({400, 140});
    m_split->setStretchFactor(0, 3);
    m_split->setStretchFactor(1, 1);
    m_body->addWidget(m_split);
    m_body->addWidget(WorkspaceStyle::emptyState("text.alignleft", QStringLiteral("No transcript available"), bodyHost));
    layout->addWidget(bodyHost, 1);

    connect(m_analyze, &QPushButton::clicked, this, [this] { m_model.analyzeMeeting(); });
    connect(m_reanalyze, &QToolButton::clicked, this, [this] { m_model.reanalyzeMeeting(); });
    connect(&model, &SuperUserViewModel::selectedMeetingChanged, this, &MeetingTranscriptView::showMeeting);
    connect(&model, &SuperUserViewModel::meetingNamesChanged, this, &MeetingTranscriptView::showMeeting);
    connect(&model, &SuperUserViewModel::meetingTranscriptsChanged, this, &MeetingTranscriptView::showAnalysis);
    connect(&model, &SuperUserViewModel::meetingSummaryChanged, this, &MeetingTranscriptView::showMeeting);
    connect(&model, &SuperUserViewModel::analysisStateChanged, this, &MeetingTranscriptView::showAnalysis);
    showMeeting();
}

void MeetingTranscriptView::showMeeting()
{
    const std::optional<AudioSegmentRecord> &meeting = m_model.selectedMeeting();
    m_content->setVisible(meeting.has_value());
    if (!meeting)
        return;
    m_title->setText(QString::fromStdString(m_model.displayMeetingName()));
    const auto start = TimeFormatting::parseIso8601(meeting->startTime);
    m_date->setText(start ? QString::fromStdString(DateFormatting::format(*start, DateFormatting::mediumDateShortTimePattern))
                          : QString());
    m_date->setVisible(start.has_value());
    m_appBadge->setText(QString::fromStdString(meeting->meetingApp.value_or(std::string())));
    m_appBadge->setVisible(meeting->meetingApp && m_model.meetingSummary());
    const bool hasDuration = meeting->duration && std::isfinite(*meeting->duration);
    m_durationBadge->setText(hasDuration ? QString::fromStdString(WorkspaceRowText::badgeDuration(*meeting->duration))
                                         : QString());
    m_durationBadge->setVisible(hasDuration);
    showAnalysis();
}

void MeetingTranscriptView::showAnalysis()
{
    const SuperUserViewModel::AnalysisState &state = m_model.analysisState();
    const std::optional<MeetingSummaryRecord> &summary = m_model.meetingSummary();
    const bool analyzing = state.kind == AnalysisKind::analyzing;
    m_analyzing->setVisible(analyzing);
    m_reanalyze->setVisible(!analyzing && summary);
    m_analyze->setVisible(!analyzing && !summary);
    m_analyze->setEnabled(!m_model.meetingTranscripts().empty());
    m_body->setCurrentIndex(m_model.meetingTranscripts().empty() ? 1 : 0);

    if (summary) {
        m_summaryText->setText(QString::fromStdString(summary->summary));
        m_summaryPane->setCurrentIndex(summaryPage);
    } else if (state.kind == AnalysisKind::error && !state.message.empty()) {
        m_errorText->setText(QString::fromStdString(state.message));
        m_summaryPane->setCurrentIndex(errorPage);
    } else if (analyzing) {
        m_summaryPane->setCurrentIndex(analyzingPage);
    } else {
        m_summaryPane->setCurrentIndex(transcriptPage);
    }
}
