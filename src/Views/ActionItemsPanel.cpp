#include "Views/ActionItemsPanel.h"

#include "Views/PopoverStyle.h"
#include "Views/SuperUserViewModel.h"
#include "Views/WorkspaceStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace {

QWidget *section(const QString &title, const std::vector<std::string> &items, const QColor &color, QWidget *parent)
{
    auto *box = new QWidget(parent);
    box->setObjectName(QStringLiteral("actionItemSection"));
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->setSpacing(6);
    QLabel *heading = PopoverStyle::label(title, PopoverStyle::TextStyle::caption, box, color);
    heading->setFont(PopoverStyle::font(PopoverStyle::TextStyle::caption, true));
    heading->setObjectName(QStringLiteral("sectionTitle"));
    layout->addWidget(heading);
    for (const std::string &item : items) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        QLabel *bullet = PopoverStyle::symbol("circle", color, box, 6);
        bullet->setContentsMargins(0, 5, 0, 0);
        bullet->setFixedSize(6, 11);
        row->addWidget(bullet, 0, Qt::AlignTop);
        QLabel *text = PopoverStyle::label(QString::fromStdString(item), PopoverStyle::TextStyle::body, box);
        text->setObjectName(QStringLiteral("actionItem"));
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        row->addWidget(text, 1);
        layout->addLayout(row);
    }
    return box;
}

} // namespace

ActionItemsPanel::ActionItemsPanel(SuperUserViewModel &model, QWidget *parent)
    : QWidget(parent),
      m_model(model)
{
    QVBoxLayout *layout = WorkspaceStyle::panelColumn(this);
    WorkspaceStyle::panelHeader(QStringLiteral("Action Items"), layout, this);
    layout->addWidget(PopoverStyle::divider(this));

    const WorkspaceStyle::ListPages body = WorkspaceStyle::listPages(this);
    QWidget *pagesHost = body.host;
    m_pages = body.pages;
    m_scroll = body.scroll;
    m_pages->addWidget(WorkspaceStyle::emptyState("checklist", QStringLiteral("Action items appear after analysis"),
                                                  pagesHost, 22));
    layout->addWidget(pagesHost, 1);

    connect(&model, &SuperUserViewModel::meetingSummaryChanged, this, &ActionItemsPanel::rebuild);
    connect(&model, &SuperUserViewModel::attendeesChanged, this, &ActionItemsPanel::rebuild);
    rebuild();
}

void ActionItemsPanel::rebuild()
{
    const std::optional<MeetingSummaryRecord> &summary = m_model.meetingSummary();
    const bool hasOwner = summary && !summary->ownerActionItems.empty();
    const bool hasOthers = summary && !summary->othersActionItems.empty();
    if (!hasOwner && !hasOthers) {
        m_pages->setCurrentIndex(1);
        return;
    }
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(12);
    if (hasOwner) {
        const std::optional<SuperAttendee> owner = m_model.ownerAttendee();
        layout->addWidget(section(owner ? QString::fromStdString(owner->name) : QStringLiteral("You"),
                                  summary->ownerActionItems, PopoverStyle::blue(), column));
    }
    if (hasOwner && hasOthers) {
        auto *divider = new QWidget(column);
        auto *inset = new QHBoxLayout(divider);
        inset->setContentsMargins(12, 0, 12, 0);
        inset->addWidget(PopoverStyle::divider(divider));
        divider->setObjectName(QStringLiteral("sectionDivider"));
        layout->addWidget(divider);
    }
    if (hasOthers)
        layout->addWidget(section(QStringLiteral("Others"), summary->othersActionItems, PopoverStyle::orange(), column));
    layout->addStretch(1);
    m_scroll->setWidget(column); // the previous column goes with it
    m_pages->setCurrentIndex(0);
}
