#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

class QEvent;
class QWindow;

// What Lumora knows of its own windows, for the screen capture: whether one of
// them is in front, whatever the window manager says. A popup of Lumora's
// (the popover, a menu) never becomes the desktop's active window, and a
// window manager may go on naming a window of Lumora's after it has closed or
// been hidden, which then is not in front.
//
// It follows the application's windows through an event filter on the main
// thread, from its construction on; isInFront() may be asked on any thread.
class LumoraWindows : public QObject
{
public:
    // Made on first use, which the launch makes before any window shows.
    static LumoraWindows &shared();
    explicit LumoraWindows(QObject *parent = nullptr);
    ~LumoraWindows() override;

    // Whether a Lumora window is in front: a popup of Lumora's is shown (it
    // lies above every other window), or `activeWindow` (the desktop's active
    // window, an X11 window id) is one of Lumora's windows that is shown.
    bool isInFront(std::optional<std::uint32_t> activeWindow) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // On the main thread: reads the application's windows again, leaving out
    // `going`, a window that is being hidden or closed.
    void look(const QWindow *going = nullptr);

    std::atomic<bool> m_popupShown{false};
    mutable std::mutex m_lock; // guards m_windowIds
    // The window ids of Lumora's windows that are shown.
    std::set<std::uint32_t> m_windowIds;
};
