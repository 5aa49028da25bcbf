#include "Views/SettingsServices.h"

#include "App/AudioCaptureManager.h"
#include "App/HeadphoneDetector.h"
#include "App/InstalledAppsProvider.h"
#include "Capture/ExclusionManager.h"
#include "Platform/UserDefaults.h"
#include "Views/HelpWindowController.h"

SettingsServices SettingsServices::standard()
{
    SettingsServices services;
    services.defaults = &UserDefaults::standard();
    services.exclusions = &ExclusionManager::shared();
    services.installedApps = &InstalledAppsProvider::shared();
    services.headphones = &HeadphoneDetector::shared();
    services.microphone = &AudioCaptureManager::shared();
    services.help = &HelpWindowController::shared();
    return services;
}
