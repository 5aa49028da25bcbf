#pragma once

#include <QWidget>

class AppConfigManager;
class QLabel;

// The dismissible note under the popover's header that a newer version exists.
class UpdateBanner : public QWidget
{
public:
    UpdateBanner(AppConfigManager &appConfig, QWidget *parent = nullptr);
    void setVersion(const QString &version);

private:
    QLabel *m_version = nullptr;
};
