#pragma once

#include <QTimer>
#include <QWidget>

// An indeterminate progress indicator: a turning arc.
class BusyIndicator : public QWidget
{
public:
    explicit BusyIndicator(int diameter, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QTimer m_timer;
    int m_angle = 0;
};
