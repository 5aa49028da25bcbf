#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class UserDefaults;

// The search window: an ordinary titled, resizable window that is never closed,
// only hidden, and keeps its frame in the user defaults under an autosave name
// whenever it moves or changes size. It cannot be made smaller than its content
// needs to show whole, nor than `smallestSize`.
class SearchWindow : public QWidget
{
public:
    static constexpr const char *autosaveName = "LumoraSearchWindow";

    static constexpr QSize smallestSize{800, 500};

    SearchWindow(UserDefaults &defaults, QWidget *content);

    // The window's minimum size around `content`.
    static QSize minimumSizeFor(const QWidget &content);

    // The frame stored under the autosave name, if any.
    static std::optional<QRect> storedFrame(const UserDefaults &defaults);

protected:
    // The content's needs change with its state (a bar that wraps, a pane shown).
    bool event(QEvent *event) override;
    // Every request to close hides the window instead.
    void closeEvent(QCloseEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void saveFrame();
    void followContentMinimum();

    UserDefaults &m_defaults;
    QWidget *m_content;
};
