#pragma once

#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

class NavigationState;
class QLabel;
class QPushButton;
class QGridLayout;
class QToolButton;
class QWheelEvent;

// An invisible catcher placed behind the search window's right pane. It watches
// every key press and wheel turn of the application before it is delivered, acts
// only on those of its own window, and turns the arrow keys, F5, Ctrl+R and the
// wheel into callbacks. While a text input has the focus the arrows stay with it.
class KeyboardScrollView : public QWidget
{
    Q_OBJECT

public:
    explicit KeyboardScrollView(QWidget *parent = nullptr);
    ~KeyboardScrollView() override;

    std::function<void()> onLeftArrow;
    std::function<void()> onRightArrow;
    std::function<void()> onUpArrow;
    std::function<void()> onDownArrow;
    std::function<void()> onRefresh;
    // Called with the wheel's delta: notches of a mouse wheel, points of a trackpad.
    std::function<void(double)> onScroll;
    // While false, wheel turns pass through to the widget under the pointer.
    bool scrollEnabled = true;

    // A turn of at most this size is passed on.
    static constexpr double scrollThreshold = 0.5;
    // The delta of a wheel event: the vertical component, else the horizontal one.
    static double scrollDelta(const QWheelEvent &event);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    bool handleKey(QWidget *receiver, QKeyEvent *event);
    bool handleWheel(QWidget *receiver, QWheelEvent *event);
    bool isTextFieldFirstResponder() const;
};

// The bar under the frame preview: step size, position in the list, "Latest",
// the button that opens the date-time picker, and the preview's zoom. Too
// narrow for them in one row, it shows "Latest", the date and the zoom in a
// second row instead of squeezing them.
class NavigationControlsBar : public QWidget
{
    Q_OBJECT

public:
    using TimePoint = std::chrono::system_clock::time_point;

    NavigationControlsBar(NavigationState &navigationState, std::function<void()> onJumpToLatest,
                          QWidget *parent = nullptr);

    void setCurrentIndex(int index);
    void setTotalCount(int count);
    void setCurrentTime(std::optional<TimePoint> time);
    bool showDatePicker() const { return m_showDatePicker; }
    void setShowDatePicker(bool show);
    // The button the date-time popover hangs from.
    QPushButton *dateButton() const { return m_dateButton; }

    // "100%" for 1.0, "25%" for 0.25: the integer part of the percentage.
    static std::string zoomText(double zoom);
    // "1 / 12" for index 0 of 12.
    static std::string positionText(int currentIndex, int totalCount);
    // "Mar 5 3:07 PM", or "Jump to Date" without a time.
    static std::string dateText(std::optional<TimePoint> time);

    static constexpr double minimumZoom = 0.25;
    static constexpr double maximumZoom = 4.0;
    static constexpr double zoomStep = 0.25;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Whether the bar shows its controls in two rows.
    bool isWrapped() const { return m_wrapped; }

signals:
    void showDatePickerChanged(bool show);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    int oneRowWidth() const;
    int rowsHeight(int rows) const;
    // Puts the right-hand group beside the left one or under it, as the width allows.
    void arrange();

    static constexpr int groupSpacing = 16;

    NavigationState &m_navigationState;
    std::function<void()> m_onJumpToLatest;
    int m_currentIndex = 0;
    int m_totalCount = 0;
    std::optional<TimePoint> m_currentTime;
    bool m_showDatePicker = false;

    QToolButton *m_stepDown = nullptr;
    QToolButton *m_stepUp = nullptr;
    QLabel *m_stepLabel = nullptr;
    QLabel *m_positionLabel = nullptr;
    QPushButton *m_dateButton = nullptr;
    QLabel *m_zoomLabel = nullptr;
    QGridLayout *m_grid = nullptr;
    QWidget *m_leftGroup = nullptr;
    QWidget *m_rightGroup = nullptr;
    bool m_wrapped = false;
};
