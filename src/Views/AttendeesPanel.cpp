#include "Views/AttendeesPanel.h"

#include "Views/PopoverStyle.h"
#include "Views/SuperUserViewModel.h"
#include "Views/WorkspaceStyle.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QString menuTitle(const std::string &name)
{
    QString title = QString::fromStdString(name);
    return title.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

AttendeesPanel::AttendeesPanel(SuperUserViewModel &model, QWidget *parent)
    : QWidget(parent),
      m_model(model)
{
    QVBoxLayout *layout = WorkspaceStyle::panelColumn(this);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(12, 8, 12, 8);
    QLabel *title = PopoverStyle::label(QStringLiteral("Attendees"), PopoverStyle::TextStyle::body, this);
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    header->addWidget(title);
    header->addStretch(1);
    layout->addLayout(header);
    layout->addWidget(PopoverStyle::divider(this));

    const WorkspaceStyle::ListPages body = WorkspaceStyle::listPages(this);
    QWidget *pagesHost = body.host;
    m_pages = body.pages;
    m_scroll = body.scroll;
    QLabel *none = PopoverStyle::label(QStringLiteral("No attendees linked"), PopoverStyle::TextStyle::caption,
                                       pagesHost, PopoverStyle::secondary());
    none->setAlignment(Qt::AlignCenter);
    m_pages->addWidget(none);
    layout->addWidget(pagesHost, 1);

    m_linkDivider = PopoverStyle::divider(this);
    layout->addWidget(m_linkDivider);
    auto *linkRow = new QWidget(this);
    auto *linkLayout = new QHBoxLayout(linkRow);
    linkLayout->setContentsMargins(8, 4, 8, 4);
    m_linkButton = new QPushButton(QStringLiteral("Link Attendee..."), linkRow);
    m_linkButton->setObjectName(QStringLiteral("linkAttendeeButton"));
    m_linkButton->setFont(PopoverStyle::font(PopoverStyle::TextStyle::caption));
    m_linkMenu = new QMenu(m_linkButton);
    m_linkButton->setMenu(m_linkMenu);
    connect(m_linkMenu, &QMenu::aboutToShow, this, &AttendeesPanel::fillLinkMenu);
    linkLayout->addWidget(m_linkButton);
    layout->addWidget(linkRow);
    m_linkRow = linkRow;

    layout->addWidget(PopoverStyle::divider(this));
    auto *paste = new QWidget(this);
    auto *pasteLayout = new QVBoxLayout(paste);
    pasteLayout->setContentsMargins(6, 6, 6, 6);
    pasteLayout->setSpacing(4);
    pasteLayout->addWidget(PopoverStyle::label(QStringLiteral("Paste from Calendar"), PopoverStyle::TextStyle::caption2,
                                               paste, PopoverStyle::secondary()));
    m_pasteBox = new QPlainTextEdit(paste);
    m_pasteBox->setObjectName(QStringLiteral("pasteAttendeesBox"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(PopoverStyle::font(PopoverStyle::TextStyle::caption2).pointSizeF());
    m_pasteBox->setFont(mono);
    m_pasteBox->setMinimumHeight(30);
    m_pasteBox->setMaximumHeight(50);
    pasteLayout->addWidget(m_pasteBox);
    auto *pasteRow = new QHBoxLayout;
    m_addButton = new QPushButton(QStringLiteral("Add"), paste);
    m_addButton->setObjectName(QStringLiteral("pasteAddButton"));
    m_addButton->setFont(PopoverStyle::font(PopoverStyle::TextStyle::caption2));
    pasteRow->addWidget(m_addButton);
    m_pasteResult = PopoverStyle::label(QString(), PopoverStyle::TextStyle::caption2, paste);
    m_pasteResult->setObjectName(QStringLiteral("pasteResult"));
    m_pasteResult->setWordWrap(true);
    pasteRow->addWidget(m_pasteResult, 1);
    pasteLayout->addLayout(pasteRow);
    layout->addWidget(paste);

    connect(m_pasteBox, &QPlainTextEdit::textChanged, this,
            [this] { m_model.setPasteAttendeesText(m_pasteBox->toPlainText().toStdString()); });
    connect(m_addButton, &QPushButton::clicked, this, [this] { m_model.parseAndLinkPastedAttendees(); });
    connect(&model, &SuperUserViewModel::meetingAttendeesChanged, this, &AttendeesPanel::rebuildList);
    connect(&model, &SuperUserViewModel::attendeesChanged, this, &AttendeesPanel::showLinkControls);
    connect(&model, &SuperUserViewModel::pasteAttendeesTextChanged, this, &AttendeesPanel::showPasteState);
    connect(&model, &SuperUserViewModel::pasteResultChanged, this, &AttendeesPanel::showPasteState);
    connect(&model, &SuperUserViewModel::pasteResultIsErrorChanged, this, &AttendeesPanel::showPasteState);
    rebuildList();
    showLinkControls();
    showPasteState();
}

void AttendeesPanel::rebuildList()
{
    const std::vector<SuperAttendee> &linked = m_model.meetingAttendees();
    if (linked.empty()) {
        m_pages->setCurrentIndex(1);
        return;
    }
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    for (const SuperAttendee &attendee : linked) {
        auto *row = new QWidget(column);
        row->setObjectName(QStringLiteral("attendeeRow"));
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(12, 4, 12, 4);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto *nameLine = new QHBoxLayout;
        nameLine->setSpacing(4);
        QLabel *name = PopoverStyle::label(QString::fromStdString(attendee.name), PopoverStyle::TextStyle::caption, row);
        name->setObjectName(QStringLiteral("attendeeName"));
        nameLine->addWidget(name);
        if (attendee.isOwner) {
            QLabel *you = WorkspaceStyle::badge(QStringLiteral("youBadge"), QStringLiteral("YOU"), PopoverStyle::blue(),
                                                PopoverStyle::blue(), 0.2, 2, row);
            QFont bold = you->font();
            bold.setPixelSize(8);
            bold.setBold(true);
            you->setFont(bold);
            you->setContentsMargins(3, 1, 3, 1);
            nameLine->addWidget(you);
        }
        nameLine->addStretch(1);
        texts->addLayout(nameLine);
        if (attendee.organization)
            texts->addWidget(PopoverStyle::label(QString::fromStdString(*attendee.organization),
                                                 PopoverStyle::TextStyle::caption2, row, PopoverStyle::secondary()));
        rowLayout->addLayout(texts, 1);
        QToolButton *remove = WorkspaceStyle::symbolButton("xmark.circle.fill", QString(), PopoverStyle::secondary(), row);
        remove->setToolTip(QStringLiteral("Remove"));
        connect(remove, &QToolButton::clicked, this, [this, attendee] { m_model.unlinkAttendeeFromCurrentMeeting(attendee); });
        rowLayout->addWidget(remove);
        layout->addWidget(row);
    }
    layout->addStretch(1);
    m_scroll->setWidget(column);
    m_pages->setCurrentIndex(0);
}

void AttendeesPanel::fillLinkMenu()
{
    m_linkMenu->clear();
    const std::vector<SuperAttendee> &linked = m_model.meetingAttendees();
    for (const SuperAttendee &attendee : m_model.attendees()) {
        const bool isLinked = std::any_of(linked.begin(), linked.end(),
                                          [&](const SuperAttendee &other) { return other.id == attendee.id; });
        if (isLinked)
            continue;
        m_linkMenu->addAction(menuTitle(attendee.name), this,
                              [this, attendee] { m_model.linkAttendeeToCurrentMeeting(attendee); });
    }
}

void AttendeesPanel::showLinkControls()
{
    const bool anyContact = !m_model.attendees().empty();
    m_linkDivider->setVisible(anyContact);
    m_linkRow->setVisible(anyContact);
}

void AttendeesPanel::showPasteState()
{
    const QString text = QString::fromStdString(m_model.pasteAttendeesText());
    if (m_pasteBox->toPlainText() != text) {
        const QSignalBlocker quiet(m_pasteBox);
        m_pasteBox->setPlainText(text);
    }
    m_addButton->setEnabled(!text.trimmed().isEmpty());
    const QString result = QString::fromStdString(m_model.pasteResult());
    m_pasteResult->setText(result);
    m_pasteResult->setVisible(!result.isEmpty());
    PopoverStyle::setTextColor(m_pasteResult, m_model.pasteResultIsError() ? PopoverStyle::red() : PopoverStyle::green());
}
