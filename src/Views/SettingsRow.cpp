#include "Views/SettingsRow.h"

#include "Views/PopoverStyle.h"

#include <QHBoxLayout>
#include <QLabel>

SettingsRow::SettingsRow(const QString &label, QWidget *content, QWidget *parent)
    : QWidget(parent), m_label(PopoverStyle::label(label, PopoverStyle::TextStyle::body, this)), m_content(content)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    QFont font = m_label->font();
    font.setWeight(QFont::Medium);
    m_label->setFont(font);
    m_label->setFixedWidth(labelWidth);
    // A caption longer than the column in the desktop's font takes a second line.
    m_label->setWordWrap(true);
    m_label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    layout->addWidget(m_label, 0, Qt::AlignTop);
    content->setParent(this);
    layout->addWidget(content, 0, Qt::AlignTop);
    layout->addStretch(1);
}
