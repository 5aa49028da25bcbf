#pragma once

#include "Views/SuperUserView.h"

#include <QPointer>
#include <QRect>
#include <QSize>

#include <functional>
#include <optional>

class QWidget;

// Owns the super user workspace window. A close hides the window and drops it
// with its view and model, so the next request builds everything anew.
class SuperUserWindowController
{
public:
    struct Options
    {
        // The primary screen's available area; none without a screen.
        std::function<std::optional<QRect>()> visibleFrame = primaryScreenArea;
        SuperUserView::ModelFactory makeModel = SuperUserView::defaultModel;
        SuperUserSidebar::Dialogs dialogs;
    };

    static SuperUserWindowController &shared();

    SuperUserWindowController();
    explicit SuperUserWindowController(Options options);

    // Shows the window, building it first when there is none, in front and active. Main thread only.
    void showWindow();
    QWidget *window() const { return m_window; }

    // The first content size: 60% of the visible frame, at least 1000 x 650
    // (a visible frame of 1200 x 800 when there is no screen).
    static QSize contentSize(std::optional<QRect> visibleFrame);
    static std::optional<QRect> primaryScreenArea();

private:
    Options m_options;
    QPointer<QWidget> m_window;
};
