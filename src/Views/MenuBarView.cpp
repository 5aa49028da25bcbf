#include "Views/MenuBarView.h"

#include "App/AppState.h"
#include "Views/SearchWindowController.h"
#include "Views/SettingsWindowController.h"
#include "Views/SuperUserWindowController.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QVBoxLayout>

MenuBarView::MenuBarView(AppState &state, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    m_captureSwitch = new QCheckBox(QStringLiteral("Screen Capture"), this);
    m_audioSwitch = new QCheckBox(QStringLiteral("Audio Recording"), this);
    m_captureSwitch->setChecked(state.isCapturing());
    m_audioSwitch->setChecked(state.isAudioRecording());
    layout->addWidget(m_captureSwitch);
    layout->addWidget(m_audioSwitch);

    // The switches write the state; the state's signals move them back (for
    // example to off when a permission is missing).
    connect(m_captureSwitch, &QCheckBox::toggled, &state, [&state](bool on) { state.setIsCapturing(on); });
    connect(m_audioSwitch, &QCheckBox::toggled, &state, [&state](bool on) { state.setIsAudioRecording(on); });
    connect(&state, &AppState::isCapturingChanged, m_captureSwitch, &QCheckBox::setChecked);
    connect(&state, &AppState::isAudioRecordingChanged, m_audioSwitch, &QCheckBox::setChecked);

    auto addRow = [this, layout](const QString &title, auto action) {
        auto *row = new QPushButton(title, this);
        row->setFlat(true);
        connect(row, &QPushButton::clicked, this, action);
        layout->addWidget(row);
    };
    addRow(QStringLiteral("Search..."), [] { SearchWindowController::shared().showSearchWindow(); });
    addRow(QStringLiteral("Settings..."), [] { SettingsWindowController::shared().showSettings(SettingsTab::general); });
    addRow(QStringLiteral("Super User"), [] { SuperUserWindowController::shared().showWindow(); });
    addRow(QStringLiteral("Quit"), [] { QApplication::quit(); });
}
