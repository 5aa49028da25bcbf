#pragma once

#include <QWidget>

class AppState;
class QCheckBox;

// The popover's content in its small first form: the two recording switches and
// the rows that open the other windows or quit.
class MenuBarView : public QWidget
{
public:
    explicit MenuBarView(AppState &state, QWidget *parent = nullptr);

    QCheckBox *captureSwitch() const { return m_captureSwitch; }
    QCheckBox *audioSwitch() const { return m_audioSwitch; }

private:
    QCheckBox *m_captureSwitch = nullptr;
    QCheckBox *m_audioSwitch = nullptr;
};
