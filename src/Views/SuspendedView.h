#pragma once

#include <QWidget>

#include <functional>

class QLabel;

// The screen that replaces the popover's content while the service is suspended.
class SuspendedView : public QWidget
{
public:
    explicit SuspendedView(std::function<void()> quit, QWidget *parent = nullptr);
    void setMessage(const QString &message);

private:
    QLabel *m_message = nullptr;
};
