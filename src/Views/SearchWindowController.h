#pragma once

#include <QPointer>
#include <QRect>
#include <QSize>

#include <functional>
#include <optional>

class QWidget;
class UserDefaults;

// Owns the search window: builds it on the first request and afterwards only
// shows it, so the search view and everything it holds survive from one opening
// to the next for the life of the process.
class SearchWindowController
{
public:
    static SearchWindowController &shared();

    // A controller over other settings and another content (tests).
    SearchWindowController(UserDefaults &defaults, std::function<QWidget *()> makeContent);

    // Shows the window, building it first when needed, in front and active. Main thread only.
    void showSearchWindow();
    QWidget *window() const { return m_window; }

    // The first content size: 80% of the visible frame, from 900 x 650 up to
    // 1600 x 1000; a visible frame of 1200 x 800 when there is no screen.
    static QSize contentSize(std::optional<QRect> visibleFrame);

private:
    void build();

    UserDefaults &m_defaults;
    std::function<QWidget *()> m_makeContent;
    QPointer<QWidget> m_window;
};
