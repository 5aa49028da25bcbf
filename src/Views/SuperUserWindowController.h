#pragma once

#include <QPointer>

class QWidget;

// The super user workspace window's owner. The window is dropped when closed,
// so the next call builds a new one. Its workspace is not part of this form yet.
class SuperUserWindowController
{
public:
    static SuperUserWindowController &shared();
    void showWindow();
    QWidget *window() const { return m_window; }

private:
    QPointer<QWidget> m_window;
};
