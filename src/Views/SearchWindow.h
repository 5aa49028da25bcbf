#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class UserDefaults;

// The search window: an ordinary titled, resizable window that is never closed,
// only hidden, and keeps its frame in the user defaults under an autosave name
// whenever it moves or changes size.
class SearchWindow : public QWidget
{
public:
    static constexpr const char *autosaveName = "LumoraSearchWindow";

    SearchWindow(UserDefaults &defaults, QWidget *content);

    // The frame stored under the autosave name, if any.
    static std::optional<QRect> storedFrame(const UserDefaults &defaults);

protected:
    // Every request to close hides the window instead.
    void closeEvent(QCloseEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void saveFrame();

    UserDefaults &m_defaults;
};
