#pragma once

#include "Views/PermissionState.h"

#include <QWidget>

#include <functional>

class PermissionRow;
class QLabel;
class QPushButton;

// The first-run window's content: what Lumora records, the permissions that
// apply on this desktop with their live state, where capture is switched on,
// and the button that ends the first run.
class OnboardingView : public QWidget
{
public:
    OnboardingView(PermissionState::Environment environment, std::function<void()> onComplete,
                   QWidget *parent = nullptr);

    PermissionState &permissionState() const { return *m_permissionState; }
    PermissionRow *screenRecordingRow() const { return m_rows[0]; }
    PermissionRow *microphoneRow() const { return m_rows[1]; }
    QPushButton *finishButton() const { return m_finishButton; }
    // What to do instead of a settings page, after an "Allow" that has none,
    // while that permission is still missing.
    QLabel *hint() const { return m_hint; }
    // That capture starts off, and where to switch it on.
    QLabel *captureNote() const { return m_captureNote; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void refresh();
    void updateHint();

    PermissionState *m_permissionState = nullptr;
    PermissionRow *m_rows[2] = {};
    QPushButton *m_finishButton = nullptr;
    QLabel *m_hint = nullptr;
    QLabel *m_captureNote = nullptr;
    // The user pressed "Allow" for the permission (and, for the microphone,
    // was refused): its advice shows while the permission is missing.
    bool m_screenHintAsked = false;
    bool m_microphoneHintAsked = false;
};
