#include "Views/SettingsServices.h"

#include "App/AppState.h"
#include "App/AudioCaptureManager.h"
#include "App/HeadphoneDetector.h"
#include "App/InstalledAppsProvider.h"
#include "App/PermissionsManager.h"
#include "Audio/SpeakerDiarizer.h"
#include "Capture/ExclusionManager.h"
#include "OCR/ModelManager.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/UserDefaults.h"
#include "Storage/StorageMaintenance.h"
#include "Views/HelpWindowController.h"

#include <QFileDialog>

SettingsServices SettingsServices::standard()
{
    SettingsServices services;
    services.defaults = &UserDefaults::standard();
    services.exclusions = &ExclusionManager::shared();
    services.installedApps = &InstalledAppsProvider::shared();
    services.headphones = &HeadphoneDetector::shared();
    services.microphone = &AudioCaptureManager::shared();
    services.permissions = &PermissionsManager::shared();
    services.help = &HelpWindowController::shared();
    services.models = &ModelManager::shared();
    services.transcriptionQueue = &TranscriptionQueue::shared();
    services.listSpeechModelHub = ModelManager::hubListing;
    services.diarizer = &SpeakerDiarizer::shared();
    services.storage = &StorageMaintenance::shared();
    // The settings window opens from the status item, which the central state drives.
    services.appState = AppState::sharedIfCreated();
    return services;
}

std::optional<std::filesystem::path> SettingsServices::askForExportFolder(QWidget *parent)
{
    QFileDialog dialog(parent, QStringLiteral("Choose Export Folder"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}
