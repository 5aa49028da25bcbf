#pragma once

#include <QWidget>

class QLabel;

// A labelled row of a settings page: the label right-aligned in a column of
// fixed width, so that the labels of a page line up, then the row's control.
class SettingsRow : public QWidget
{
public:
    static constexpr int labelWidth = 180;

    SettingsRow(const QString &label, QWidget *content, QWidget *parent = nullptr);

    QLabel *label() const { return m_label; }
    QWidget *content() const { return m_content; }

private:
    QLabel *m_label;
    QWidget *m_content;
};
