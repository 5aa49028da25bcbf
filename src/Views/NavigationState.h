#pragma once

#include <QObject>

#include <array>

// The zoom levels of the timeline strip.
enum class TimelineZoomLevel { minute, hour, day, week };

// How far one navigation step moves through the timeline and how far the preview
// and the strip are zoomed. Lives on the main thread; each published field has a
// change signal, sent on every assignment.
class NavigationState : public QObject
{
    Q_OBJECT

public:
    // The step sizes, smallest first.
    static constexpr std::array<int, 4> magnitudeOptions = {1, 10, 100, 1000};

    explicit NavigationState(QObject *parent = nullptr);

    int scrollMagnitude() const { return m_scrollMagnitude; }
    // Writing the step directly leaves the zoom level as it is.
    void setScrollMagnitude(int magnitude);
    double imageZoom() const { return m_imageZoom; }
    void setImageZoom(double zoom);
    TimelineZoomLevel timelineZoom() const { return m_timelineZoom; }
    void setTimelineZoom(TimelineZoomLevel level);

    // One rung up or down the ladder of step sizes, stopping at its ends; a step
    // that is not one of the options moves nothing.
    void increaseMagnitude();
    void decreaseMagnitude();

signals:
    void scrollMagnitudeChanged();
    void imageZoomChanged();
    void timelineZoomChanged();

private:
    void moveMagnitude(int rungs);
    void updateTimelineZoom();

    int m_scrollMagnitude = 1;
    double m_imageZoom = 1.0;
    TimelineZoomLevel m_timelineZoom = TimelineZoomLevel::hour;
};
