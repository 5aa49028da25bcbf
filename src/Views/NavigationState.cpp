#include "Views/NavigationState.h"

#include <algorithm>

NavigationState::NavigationState(QObject *parent) : QObject(parent) {}

void NavigationState::setScrollMagnitude(int magnitude)
{
    m_scrollMagnitude = magnitude;
    emit scrollMagnitudeChanged();
}

void NavigationState::setImageZoom(double zoom)
{
    m_imageZoom = zoom;
    emit imageZoomChanged();
}

void NavigationState::setTimelineZoom(TimelineZoomLevel level)
{
    m_timelineZoom = level;
    emit timelineZoomChanged();
}

void NavigationState::increaseMagnitude()
{
    moveMagnitude(+1);
}

void NavigationState::decreaseMagnitude()
{
    moveMagnitude(-1);
}

void NavigationState::moveMagnitude(int rungs)
{
    const auto current = std::find(magnitudeOptions.begin(), magnitudeOptions.end(), m_scrollMagnitude);
    if (current == magnitudeOptions.end())
        return;
    const auto position = (current - magnitudeOptions.begin()) + rungs;
    if (position < 0 || position >= static_cast<long>(magnitudeOptions.size()))
        return;
    setScrollMagnitude(magnitudeOptions[static_cast<std::size_t>(position)]);
    updateTimelineZoom();
}

void NavigationState::updateTimelineZoom()
{
    // Set even when unchanged, so observers hear of it again.
    switch (m_scrollMagnitude) {
    case 1:
        setTimelineZoom(TimelineZoomLevel::minute);
        break;
    case 100:
        setTimelineZoom(TimelineZoomLevel::day);
        break;
    case 1000:
        setTimelineZoom(TimelineZoomLevel::week);
        break;
    default:
        setTimelineZoom(TimelineZoomLevel::hour);
        break;
    }
}
