#pragma once

#include <QWidget>

#include <functional>

class AppConfigManager;
class QLabel;

// The screen that replaces the popover's content while an update is required.
class ForceUpdateView : public QWidget
{
public:
    ForceUpdateView(AppConfigManager &appConfig, std::function<void()> quit, QWidget *parent = nullptr);
    void setContent(const QString &version, const QString &message);

private:
    QLabel *m_message = nullptr;
    QLabel *m_version = nullptr;
};
