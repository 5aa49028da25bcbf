#pragma once

#include "Platform/LoginItem.h"

class AudioCaptureManager;
class ExclusionManager;
class HeadphoneDetector;
class HelpWindowController;
class InstalledAppsProvider;
class UserDefaults;

// What the settings pages read and change. The running program uses the shared
// objects; tests give each page objects of their own.
struct SettingsServices
{
    UserDefaults *defaults = nullptr;
    ExclusionManager *exclusions = nullptr;
    InstalledAppsProvider *installedApps = nullptr;
    HeadphoneDetector *headphones = nullptr;
    AudioCaptureManager *microphone = nullptr;
    HelpWindowController *help = nullptr;
    LoginItem loginItem = LoginItem::mainApp();

    static SettingsServices standard();
};
