#include "Views/SuperUserView.h"

#include "Views/ActionItemsPanel.h"
#include "Views/AttendeesPanel.h"
#include "Views/ContactDetailsPanel.h"
#include "Views/MeetingTranscriptView.h"
#include "Views/PopoverStyle.h"
#include "Views/SuperMeetingList.h"
#include "Views/SuperUserViewModel.h"
#include "Views/WorkspaceRowText.h"
#include "Views/WorkspaceStyle.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWindow>

namespace {

using Kind = SuperUserViewModel::ContentMode::Kind;

// The pages of the centre and right-hand columns, in the order of the content mode's cases.
int pageOf(Kind kind)
{
    switch (kind) {
    case Kind::meeting: return 0;
    case Kind::attendeeMeetings: return 1;
    case Kind::empty: break;
    }
    return 2;
}

QWidget *welcome(QWidget *parent)
{
    auto *box = new QWidget(parent);
    box->setObjectName(QStringLiteral("welcomeView"));
    auto *layout = new QVBoxLayout(box);
    layout->setSpacing(8);
    layout->addStretch(1);
    QColor faded = PopoverStyle::purple();
    faded.setAlphaF(0.4);
    layout->addWidget(PopoverStyle::symbol("bolt.fill", faded, box, 40), 0, Qt::AlignHCenter);
    QLabel *title = PopoverStyle::label(QStringLiteral("Super User Mode"), PopoverStyle::TextStyle::headline, box,
                                        PopoverStyle::secondary());
    QFont large = title->font();
    large.setPointSizeF(large.pointSizeF() * 1.5);
    title->setFont(large);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    QLabel *hint = PopoverStyle::label(QStringLiteral("Select a meeting or contact from the sidebar"),
                                       PopoverStyle::TextStyle::caption, box, PopoverStyle::secondary());
    hint->setAlignment(Qt::AlignCenter);
    layout->addWidget(hint);
    layout->addStretch(1);
    return box;
}

} // namespace

std::unique_ptr<SuperUserViewModel> SuperUserView::defaultModel()
{
    return std::make_unique<SuperUserViewModel>();
}

SuperUserView::SuperUserView(ModelFactory makeModel, SuperUserSidebar::Dialogs dialogs, QWidget *parent)
    : QWidget(parent),
      m_model(makeModel())
{
    SuperUserViewModel &model = *m_model;
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *columns = new QSplitter(Qt::Horizontal, this);
    columns->setObjectName(QStringLiteral("columns"));
    columns->setChildrenCollapsible(false);
    layout->addWidget(columns);

    m_sidebar = new SuperUserSidebar(model, std::move(dialogs), columns);
    m_sidebar->setMaximumWidth(350);

    m_centre = new QStackedWidget(columns);
    m_centre->setObjectName(QStringLiteral("centreColumn"));
    m_centre->setMinimumWidth(300);
    WorkspaceStyle::setBackground(m_centre, QPalette::Base);
    m_meetingView = new MeetingTranscriptView(model, m_centre);
    m_centre->addWidget(m_meetingView);

    auto *contactPage = new QWidget(m_centre);
    auto *contactPageLayout = new QVBoxLayout(contactPage);
    contactPageLayout->setContentsMargins(0, 0, 0, 0);
    m_attendeeMeetingsView = new QWidget(contactPage);
    contactPageLayout->addWidget(m_attendeeMeetingsView);
    auto *contactLayout = new QVBoxLayout(m_attendeeMeetingsView);
    contactLayout->setContentsMargins(0, 0, 0, 0);
    contactLayout->setSpacing(0);
    auto *contactHeader = new QHBoxLayout;
    contactHeader->setContentsMargins(16, 12, 16, 12);
    m_attendeeMeetingsTitle = PopoverStyle::label(QString(), PopoverStyle::TextStyle::headline, m_attendeeMeetingsView);
    m_attendeeMeetingsTitle->setObjectName(QStringLiteral("attendeeMeetingsTitle"));
    m_attendeeMeetingsCount = PopoverStyle::label(QString(), PopoverStyle::TextStyle::caption, m_attendeeMeetingsView,
                                                  PopoverStyle::secondary());
    m_attendeeMeetingsCount->setObjectName(QStringLiteral("attendeeMeetingsCount"));
    contactHeader->addWidget(m_attendeeMeetingsTitle, 1);
    contactHeader->addWidget(m_attendeeMeetingsCount);
    contactLayout->addLayout(contactHeader);
    contactLayout->addWidget(PopoverStyle::divider(m_attendeeMeetingsView));
    m_attendeeMeetingsPages = new QStackedWidget(m_attendeeMeetingsView);
    m_attendeeMeetings = new SuperMeetingList(m_attendeeMeetingsPages);
    m_attendeeMeetings->setObjectName(QStringLiteral("attendeeMeetingsList"));
    m_attendeeMeetingsPages->addWidget(m_attendeeMeetings);
    QWidget *none = WorkspaceStyle::emptyState("calendar", QString(), m_attendeeMeetingsPages);
    m_noAttendeeMeetings = none->findChild<QLabel *>(QStringLiteral("emptyStateText"));
    m_attendeeMeetingsPages->addWidget(none);
    contactLayout->addWidget(m_attendeeMeetingsPages, 1);
    m_centre->addWidget(contactPage);
    m_centre->addWidget(welcome(m_centre));

    m_right = new QStackedWidget(columns);
    m_right->setObjectName(QStringLiteral("rightColumn"));
    m_right->setMinimumWidth(280);
    WorkspaceStyle::setBackground(m_right, QPalette::Button);
    auto *meetingPanels = new QSplitter(Qt::Vertical, m_right);
    meetingPanels->setChildrenCollapsible(false);
    auto *actionItems = new ActionItemsPanel(model, meetingPanels);
    actionItems->setObjectName(QStringLiteral("actionItemsPanel"));
    actionItems->setMinimumHeight(100);
    auto *attendees = new AttendeesPanel(model, meetingPanels);
    attendees->setObjectName(QStringLiteral("attendeesPanel"));
    attendees->setMinimumHeight(120);
    meetingPanels->addWidget(actionItems);
    meetingPanels->addWidget(attendees);
    meetingPanels->setSizes({220, 220});
    m_right->addWidget(meetingPanels);
    auto *details = new ContactDetailsPanel(model, m_right);
    details->setObjectName(QStringLiteral("contactDetailsPanel"));
    m_right->addWidget(details);
    m_right->addWidget(new QWidget(m_right));

    columns->addWidget(m_sidebar);
    columns->addWidget(m_centre);
    columns->addWidget(m_right);
    columns->setStretchFactor(0, 0);
    columns->setStretchFactor(1, 1);
    columns->setStretchFactor(2, 1);
    columns->setSizes({280, 400, 380});

    connect(&model, &SuperUserViewModel::contentModeChanged, this, &SuperUserView::showContent);
    connect(&model, &SuperUserViewModel::selectedAttendeeChanged, this, &SuperUserView::showAttendeeMeetings);
    connect(&model, &SuperUserViewModel::attendeeMeetingsChanged, this, &SuperUserView::showAttendeeMeetings);
    connect(m_attendeeMeetings, &SuperMeetingList::meetingClicked, this, [this](const AudioSegmentRecord &meeting) {
        m_model->setSidebarTab(SuperUserViewModel::SidebarTab::transcripts);
        m_model->selectMeeting(meeting);
    });
    // Any window of the application becoming active (this one, a dialog it
    // opened, another of the application's windows) reloads the lists.
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *window) {
        if (window && m_loaded)
            m_model->loadData();
    });
    showContent();
    showAttendeeMeetings();
}

SuperUserView::~SuperUserView()
{
    // The columns refer to the model: they go first.
    qDeleteAll(findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
}

void SuperUserView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_loaded)
        return;
    m_loaded = true;
    m_model->loadData();
}

void SuperUserView::showContent()
{
    const int page = pageOf(m_model->contentMode().kind);
    m_centre->setCurrentIndex(page);
    m_right->setCurrentIndex(page);
}

void SuperUserView::showAttendeeMeetings()
{
    const std::optional<SuperAttendee> &attendee = m_model->selectedAttendee();
    m_attendeeMeetingsView->setVisible(attendee.has_value());
    if (!attendee) {
        m_attendeeMeetingsTitle->clear();
        m_attendeeMeetings->setMeetings({}, std::nullopt, {});
        return;
    }
    const QString name = QString::fromStdString(attendee->name);
    m_attendeeMeetingsTitle->setText(QStringLiteral("Meetings with ") + name);
    const std::vector<AudioSegmentRecord> &meetings = m_model->attendeeMeetings();
    m_attendeeMeetingsCount->setText(QString::fromStdString(WorkspaceRowText::meetingCount(meetings.size())));
    m_attendeeMeetings->setMeetings(meetings, std::nullopt, {});
    m_noAttendeeMeetings->setText(QStringLiteral("No meetings linked to ") + name);
    m_attendeeMeetingsPages->setCurrentIndex(meetings.empty() ? 1 : 0);
}
