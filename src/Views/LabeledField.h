#pragma once

#include <QWidget>

class QLineEdit;
class QPlainTextEdit;

// A caption above a single-line field (with the caption as its placeholder) or
// a multi-line editor of 50 to 80 pixels. Every edit is reported at once.
class LabeledField : public QWidget
{
    Q_OBJECT

public:
    enum class Lines { single, multiple };

    LabeledField(const QString &label, Lines lines, QWidget *parent = nullptr);

    QString text() const;
    // Shows `text` unless the field already holds it, so the caret stays put while typing.
    void setText(const QString &text);

    QLineEdit *lineEdit() const { return m_line; }
    QPlainTextEdit *textEdit() const { return m_editor; }

signals:
    void textEdited(const QString &text);

private:
    QLineEdit *m_line = nullptr;
    QPlainTextEdit *m_editor = nullptr;
};
