#pragma once

#include <QSlider>

// A horizontal slider for a playback position: a press on the track moves the
// handle to that point at once (and the handle can be dragged on from there),
// rather than stepping a page towards it.
class SeekSlider : public QSlider
{
public:
    explicit SeekSlider(QWidget *parent = nullptr);

    // The value at a point of the widget, along the track.
    int valueAt(const QPoint &point) const;

protected:
    void mousePressEvent(QMouseEvent *event) override;
};
