#include "Views/SuperUserSidebar.h"

#include "Views/AttendeeList.h"
#include "Views/PopoverStyle.h"
#include "Views/SuperMeetingList.h"
#include "Views/SuperUserViewModel.h"
#include "Views/WorkspaceRowText.h"
#include "Views/WorkspaceStyle.h"

#include <QButtonGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPushButton>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

using SidebarTab = SuperUserViewModel::SidebarTab;

QLabel *statusLine(QWidget *parent, const QString &name)
{
    QLabel *label = PopoverStyle::label(QString(), PopoverStyle::TextStyle::caption, parent, PopoverStyle::secondary());
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setContentsMargins(8, 2, 8, 2);
    label->hide();
    return label;
}

void showStatus(QLabel *label, const std::string &text)
{
    label->setText(QString::fromStdString(text));
    label->setVisible(!text.empty());
}

// Every file name pattern of the audio types the system knows, as one filter.
QString audioFilter()
{
    QStringList patterns;
    for (const QMimeType &type : QMimeDatabase().allMimeTypes())
        if (type.name().startsWith(QLatin1String("audio/")))
            for (const QString &pattern : type.globPatterns())
                if (!patterns.contains(pattern))
                    patterns << pattern;
    patterns.sort();
    return QStringLiteral("Audio (%1)").arg(patterns.join(QLatin1Char(' ')));
}

} // namespace

SuperUserSidebar::SuperUserSidebar(SuperUserViewModel &model, Dialogs dialogs, QWidget *parent)
    : QWidget(parent),
      m_model(model),
      m_dialogs(std::move(dialogs))
{
    QVBoxLayout *layout = WorkspaceStyle::panelColumn(this);

    // The two-segment switch.
    auto *switchRow = new QHBoxLayout;
    switchRow->setContentsMargins(8, 8, 8, 8);
    switchRow->setSpacing(0);
    m_tabs = new QButtonGroup(this);
    const std::pair<SidebarTab, QString> segments[] = {{SidebarTab::transcripts, QStringLiteral("Meetings")},
                                                       {SidebarTab::contacts, QStringLiteral("Contacts")}};
    for (const auto &[tab, title] : segments) {
        auto *segment = new QPushButton(title, this);
        segment->setCheckable(true);
        segment->setObjectName(title == QLatin1String("Meetings") ? QStringLiteral("meetingsTab") : QStringLiteral("contactsTab"));
        m_tabs->addButton(segment, int(tab));
        switchRow->addWidget(segment, 1);
    }
    layout->addLayout(switchRow);
    layout->addWidget(PopoverStyle::divider(this));
    connect(m_tabs, &QButtonGroup::idClicked, this, [this](int id) { m_model.setSidebarTab(SidebarTab(id)); });

    auto *pagesHost = new QWidget(this);
    m_pages = new QStackedLayout(pagesHost);
    layout->addWidget(pagesHost, 1);

    // Meetings.
    auto *meetingsPage = new QWidget(pagesHost);
    auto *meetingsLayout = new QVBoxLayout(meetingsPage);
    meetingsLayout->setContentsMargins(0, 0, 0, 0);
    meetingsLayout->setSpacing(0);
    auto *toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(6, 4, 6, 4);
    toolbar->setSpacing(2);
    m_export = WorkspaceStyle::symbolButton("square.and.arrow.up", QStringLiteral("Export to .md"), QColor(), meetingsPage);
    m_import = WorkspaceStyle::symbolButton("square.and.arrow.down", QStringLiteral("Import Audio"), QColor(), meetingsPage);
    m_import->setToolTip(QStringLiteral("Import an audio file and transcribe it"));
    // The sidebar is never narrower than these two buttons' labels.
    for (QToolButton *button : {m_export, m_import})
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_count = PopoverStyle::label(QString(), PopoverStyle::TextStyle::caption, meetingsPage, PopoverStyle::secondary());
    m_count->setObjectName(QStringLiteral("meetingCount"));
    QToolButton *refresh = WorkspaceStyle::symbolButton("arrow.clockwise", QString(), QColor(), meetingsPage);
    refresh->setToolTip(QStringLiteral("Refresh meetings list"));
    toolbar->addWidget(m_export);
    toolbar->addWidget(m_import);
    toolbar->addStretch(1);
    toolbar->addWidget(m_count);
    toolbar->addWidget(refresh);
    meetingsLayout->addLayout(toolbar);
    m_exportStatus = statusLine(meetingsPage, QStringLiteral("exportStatus"));
    m_importStatus = statusLine(meetingsPage, QStringLiteral("importStatus"));
    meetingsLayout->addWidget(m_exportStatus);
    meetingsLayout->addWidget(m_importStatus);
    meetingsLayout->addWidget(PopoverStyle::divider(meetingsPage));
    auto *meetingsHost = new QWidget(meetingsPage);
    m_meetingPages = new QStackedLayout(meetingsHost);
    m_meetings = new SuperMeetingList(meetingsHost);
    m_meetings->setObjectName(QStringLiteral("meetingsList"));
    m_meetingPages->addWidget(m_meetings);
    m_meetingPages->addWidget(WorkspaceStyle::emptyState("waveform", QStringLiteral("No meetings recorded yet"), meetingsHost));
    meetingsLayout->addWidget(meetingsHost, 1);
    m_pages->addWidget(meetingsPage);

    connect(m_export, &QToolButton::clicked, this, [this] { m_model.exportAllMeetings(); });
    connect(m_import, &QToolButton::clicked, this, [this] {
        if (const auto file = m_dialogs.chooseAudioFile(window()))
            m_model.importAudio(*file);
    });
    connect(refresh, &QToolButton::clicked, this, [this] { m_model.loadData(); });
    connect(m_meetings, &SuperMeetingList::meetingClicked, this,
            [this](const AudioSegmentRecord &meeting) { m_model.selectMeeting(meeting); });

    // Contacts.
    auto *contactsPage = new QWidget(pagesHost);
    auto *contactsLayout = new QVBoxLayout(contactsPage);
    contactsLayout->setContentsMargins(0, 0, 0, 0);
    contactsLayout->setSpacing(0);
    auto *searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(6, 4, 6, 4);
    m_search = new QLineEdit(contactsPage);
    m_search->setObjectName(QStringLiteral("contactSearch"));
    m_search->setPlaceholderText(QStringLiteral("Search contacts..."));
    m_search->setFont(PopoverStyle::font(PopoverStyle::TextStyle::caption));
    m_search->setClearButtonEnabled(true);
    searchRow->addWidget(m_search, 1);
    QToolButton *add = WorkspaceStyle::symbolButton("plus", QString(), QColor(), contactsPage);
    add->setToolTip(QStringLiteral("Add Contact"));
    searchRow->addWidget(add);
    contactsLayout->addLayout(searchRow);
    contactsLayout->addWidget(PopoverStyle::divider(contactsPage));
    auto *contactsHost = new QWidget(contactsPage);
    m_contactPages = new QStackedLayout(contactsHost);
    m_contacts = new AttendeeList(contactsHost);
    m_contacts->setObjectName(QStringLiteral("contactsList"));
    m_contactPages->addWidget(m_contacts);
    m_contactPages->addWidget(WorkspaceStyle::emptyState("person.2", QStringLiteral("No contacts yet"), contactsHost));
    contactsLayout->addWidget(contactsHost, 1);
    m_pages->addWidget(contactsPage);

    connect(m_search, &QLineEdit::textChanged, this,
            [this](const QString &text) { m_model.setContactSearch(text.toStdString()); });
    connect(add, &QToolButton::clicked, this, [this] {
        if (const auto name = m_dialogs.askContactName(window()))
            m_model.addAttendee(name->toStdString());
    });
    connect(m_contacts, &AttendeeList::attendeeClicked, this,
            [this](const SuperAttendee &attendee) { m_model.selectAttendee(attendee); });

    connect(&model, &SuperUserViewModel::sidebarTabChanged, this, &SuperUserSidebar::showTab);
    connect(&model, &SuperUserViewModel::meetingsChanged, this, &SuperUserSidebar::showMeetings);
    connect(&model, &SuperUserViewModel::selectedMeetingIdChanged, this, &SuperUserSidebar::showMeetings);
    connect(&model, &SuperUserViewModel::meetingNamesChanged, this, &SuperUserSidebar::showMeetings);
    connect(&model, &SuperUserViewModel::attendeesChanged, this, &SuperUserSidebar::showContacts);
    connect(&model, &SuperUserViewModel::contactSearchChanged, this, &SuperUserSidebar::showContacts);
    connect(&model, &SuperUserViewModel::selectedAttendeeChanged, this, &SuperUserSidebar::showContacts);
    connect(&model, &SuperUserViewModel::isExportingChanged, this, &SuperUserSidebar::showExportState);
    connect(&model, &SuperUserViewModel::exportProgressChanged, this, &SuperUserSidebar::showExportState);
    connect(&model, &SuperUserViewModel::isImportingAudioChanged, this, &SuperUserSidebar::showImportState);
    connect(&model, &SuperUserViewModel::importStatusChanged, this, &SuperUserSidebar::showImportState);
    showTab();
    showMeetings();
    showContacts();
    showExportState();
    showImportState();
}

void SuperUserSidebar::showTab()
{
    const SidebarTab tab = m_model.sidebarTab();
    m_tabs->button(int(tab))->setChecked(true);
    m_pages->setCurrentIndex(tab == SidebarTab::contacts ? 1 : 0);
}

void SuperUserSidebar::showMeetings()
{
    const std::vector<AudioSegmentRecord> &meetings = m_model.meetings();
    m_count->setText(QString::fromStdString(WorkspaceRowText::meetingCount(meetings.size())));
    m_meetings->setMeetings(meetings, m_model.selectedMeetingId(), m_model.meetingNames());
    m_meetingPages->setCurrentIndex(meetings.empty() ? 1 : 0);
}

QSize SuperUserSidebar::minimumSizeHint() const
{
    const QSize content = QWidget::minimumSizeHint();
    return QSize(std::max(240, content.width()), content.height());
}

void SuperUserSidebar::showContacts()
{
    const QString search = QString::fromStdString(m_model.contactSearch());
    if (m_search->text() != search)
        m_search->setText(search);
    std::vector<SuperAttendee> shown = m_model.filteredAttendees();
    const bool empty = shown.empty();
    const std::optional<SuperAttendee> &selected = m_model.selectedAttendee();
    m_contacts->setAttendees(std::move(shown), selected ? std::optional<std::int64_t>(selected->id) : std::nullopt);
    m_contactPages->setCurrentIndex(empty ? 1 : 0);
}

void SuperUserSidebar::showExportState()
{
    m_export->setEnabled(!m_model.isExporting());
    showStatus(m_exportStatus, m_model.exportProgress());
}

void SuperUserSidebar::showImportState()
{
    m_import->setEnabled(!m_model.isImportingAudio());
    showStatus(m_importStatus, m_model.importStatus());
}

std::optional<std::filesystem::path> SuperUserSidebar::showImportAudioPanel(QWidget *parent)
{
    QFileDialog panel(parent, QStringLiteral("Import Audio for Transcription"));
    panel.setFileMode(QFileDialog::ExistingFile);
    panel.setNameFilter(audioFilter());
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return std::nullopt;
    return std::filesystem::path(panel.selectedFiles().constFirst().toStdString());
}

std::optional<QString> SuperUserSidebar::showAddAttendeeDialog(QWidget *parent)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("addContactDialog"));
    dialog.setWindowTitle(QStringLiteral("Add Contact"));
    auto *layout = new QVBoxLayout(&dialog);
    QLabel *message = PopoverStyle::label(QStringLiteral("Add Contact"), PopoverStyle::TextStyle::headline, &dialog);
    layout->addWidget(message);
    layout->addWidget(PopoverStyle::label(QStringLiteral("Enter the person's name:"), PopoverStyle::TextStyle::body, &dialog));
    auto *field = new QLineEdit(&dialog);
    field->setPlaceholderText(QStringLiteral("Full name"));
    field->setFixedSize(250, 24);
    layout->addWidget(field);
    auto *buttons = new QDialogButtonBox(&dialog);
    QPushButton *addButton = buttons->addButton(QStringLiteral("Add"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    addButton->setDefault(true);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return field->text();
}
