#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

// One permission of the first-run window: its symbol, title, optional badge and
// description, and on the right either a green checkmark or an "Allow" button.
class PermissionRow : public QWidget
{
public:
    PermissionRow(const QString &icon, const QString &title, const QString &description, bool isOptional,
                  std::function<void()> onAllow, QWidget *parent = nullptr);

    void setGranted(bool granted);
    bool isGranted() const { return m_isGranted; }

    QPushButton *allowButton() const { return m_allowButton; }
    QLabel *checkmark() const { return m_checkmark; }
    QLabel *optionalBadge() const { return m_optionalBadge; }

private:
    bool m_isGranted = false;
    QPushButton *m_allowButton = nullptr;
    QLabel *m_checkmark = nullptr;
    QLabel *m_optionalBadge = nullptr;
};
