#include "Views/ContactDetailsPanel.h"

#include "Views/LabeledField.h"
#include "Views/PopoverStyle.h"
#include "Views/SuperUserViewModel.h"
#include "Views/WorkspaceStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

ContactDetailsPanel::ContactDetailsPanel(SuperUserViewModel &model, QWidget *parent)
    : QWidget(parent),
      m_model(model)
{
    QVBoxLayout *layout = WorkspaceStyle::panelColumn(this);
    QHBoxLayout *header = WorkspaceStyle::panelHeader(QStringLiteral("Contact Details"), layout, this);
    m_trash = WorkspaceStyle::symbolButton("trash", QString(), PopoverStyle::red(), this);
    m_trash->setToolTip(QStringLiteral("Delete Contact"));
    header->addWidget(m_trash);
    layout->addWidget(PopoverStyle::divider(this));

    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *column = new QWidget(m_scroll);
    auto *fields = new QVBoxLayout(column);
    fields->setContentsMargins(12, 12, 12, 12);
    fields->setSpacing(12);
    using Lines = LabeledField::Lines;
    m_name = new LabeledField(QStringLiteral("Name"), Lines::single, column);
    m_title = new LabeledField(QStringLiteral("Title"), Lines::single, column);
    m_organization = new LabeledField(QStringLiteral("Organization"), Lines::single, column);
    m_interests = new LabeledField(QStringLiteral("Interests"), Lines::multiple, column);
    m_notes = new LabeledField(QStringLiteral("Notes"), Lines::multiple, column);
    for (LabeledField *field : {m_name, m_title, m_organization, m_interests, m_notes})
        fields->addWidget(field);
    auto *buttons = new QHBoxLayout;
    auto *save = new QPushButton(QStringLiteral("Save"), column);
    save->setDefault(true);
    save->setFont(PopoverStyle::font(PopoverStyle::TextStyle::caption));
    buttons->addWidget(save);
    m_setOwner = new QPushButton(QStringLiteral("Set as Owner (You)"), column);
    m_setOwner->setFont(PopoverStyle::font(PopoverStyle::TextStyle::caption));
    buttons->addWidget(m_setOwner);
    buttons->addStretch(1);
    fields->addLayout(buttons);
    fields->addStretch(1);
    m_scroll->setWidget(column);
    layout->addWidget(m_scroll, 1);
    layout->addStretch(0); // keeps the header at the top while no contact is selected

    // Each edit goes straight to the model: the slot holds the model itself
    // rather than reaching it through the panel.
    using Setter = void (SuperUserViewModel::*)(const std::string &);
    const std::pair<LabeledField *, Setter> edits[] = {
        {m_name, &SuperUserViewModel::setEditName},
        {m_title, &SuperUserViewModel::setEditTitle},
        {m_organization, &SuperUserViewModel::setEditOrganization},
        {m_interests, &SuperUserViewModel::setEditInterests},
        {m_notes, &SuperUserViewModel::setEditNotes},
    };
    for (const auto &[field, setter] : edits)
        connect(field, &LabeledField::textEdited, this,
                [&model = m_model, set = setter](const QString &text) { (model.*set)(text.toStdString()); });
    connect(save, &QPushButton::clicked, this, [this] { m_model.saveAttendee(); });
    connect(m_setOwner, &QPushButton::clicked, this, [this] {
        if (m_model.selectedAttendee())
            m_model.setAsOwner(*m_model.selectedAttendee());
    });
    connect(m_trash, &QToolButton::clicked, this, [this] { m_model.deleteSelectedAttendee(); });

    for (auto changed : {&SuperUserViewModel::editNameChanged, &SuperUserViewModel::editTitleChanged,
                         &SuperUserViewModel::editOrganizationChanged, &SuperUserViewModel::editInterestsChanged,
                         &SuperUserViewModel::editNotesChanged})
        connect(&model, changed, this, &ContactDetailsPanel::showEdits);
    connect(&model, &SuperUserViewModel::selectedAttendeeChanged, this, &ContactDetailsPanel::showSelection);
    showSelection();
    showEdits();
}

void ContactDetailsPanel::showSelection()
{
    const std::optional<SuperAttendee> &selected = m_model.selectedAttendee();
    const bool removable = selected && !selected->isOwner;
    m_trash->setVisible(removable);
    m_setOwner->setVisible(removable);
    m_scroll->setVisible(selected.has_value());
}

void ContactDetailsPanel::showEdits()
{
    m_name->setText(QString::fromStdString(m_model.editName()));
    m_title->setText(QString::fromStdString(m_model.editTitle()));
    m_organization->setText(QString::fromStdString(m_model.editOrganization()));
    m_interests->setText(QString::fromStdString(m_model.editInterests()));
    m_notes->setText(QString::fromStdString(m_model.editNotes()));
}
