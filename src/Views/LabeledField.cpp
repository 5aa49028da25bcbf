#include "Views/LabeledField.h"

#include "Views/PopoverStyle.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

LabeledField::LabeledField(const QString &label, Lines lines, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(PopoverStyle::label(label, PopoverStyle::TextStyle::caption, this, PopoverStyle::secondary()));
    const QFont caption = PopoverStyle::font(PopoverStyle::TextStyle::caption);
    if (lines == Lines::multiple) {
        m_editor = new QPlainTextEdit(this);
        m_editor->setFont(caption);
        m_editor->setMinimumHeight(50);
        m_editor->setMaximumHeight(80);
        m_editor->setAccessibleName(label);
        layout->addWidget(m_editor);
        connect(m_editor, &QPlainTextEdit::textChanged, this, [this] { emit textEdited(m_editor->toPlainText()); });
    } else {
        m_line = new QLineEdit(this);
        m_line->setFont(caption);
        m_line->setPlaceholderText(label);
        m_line->setAccessibleName(label);
        layout->addWidget(m_line);
        connect(m_line, &QLineEdit::textEdited, this, &LabeledField::textEdited);
    }
}

QString LabeledField::text() const
{
    return m_line ? m_line->text() : m_editor->toPlainText();
}

void LabeledField::setText(const QString &text)
{
    if (this->text() == text)
        return;
    if (m_line) {
        m_line->setText(text);
        return;
    }
    const QSignalBlocker quiet(m_editor);
    m_editor->setPlainText(text);
}
