#pragma once

#include <QAbstractButton>
#include <QColor>

// A checkable on/off switch drawn as a rounded track with a knob.
class ToggleSwitch : public QAbstractButton
{
public:
    explicit ToggleSwitch(const QColor &tint, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_tint;
};
