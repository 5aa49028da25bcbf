#pragma once

#include <QPointer>

class QWidget;

// The search window's owner. This small form builds the window with its title,
// size and keeping rules; the search view itself is not part of it yet.
class SearchWindowController
{
public:
    static SearchWindowController &shared();
    void showSearchWindow();
    QWidget *window() const { return m_window; }

private:
    QPointer<QWidget> m_window;
};
