#pragma once

#include "App/AudioCaptureManager.h"
#include "App/HeadphoneDetector.h"
#include "App/InstalledAppsProvider.h"
#include "Capture/ExclusionManager.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"
#include "Support/TestSupport.h"
#include "Views/HelpWindowController.h"
#include "Views/SettingsServices.h"

#include <QApplication>
#include <QIcon>

#include <memory>

// A microphone whose answer the test chooses.
struct ScriptedMicrophone : AudioCaptureManager
{
    bool granted = true;
    bool hasMicrophonePermission() override { return granted; }
    bool requestMicrophonePermission() override { return granted; }
};

// The settings pages' services over a settings file, an autostart folder and
// objects of the test's own, all in a temporary folder.
struct SettingsFixture
{
    TemporaryDirectory folder;
    UserDefaults defaults{(folder.path() / "Lumora.conf").string()};
    ExclusionManager exclusions{defaults};
    InstalledAppsProvider apps;
    // No sound server: "No device".
    std::unique_ptr<HeadphoneDetector> headphones =
        std::make_unique<HeadphoneDetector>(PulseConnection::Options{"unix:/nonexistent/lumora/native"});
    ScriptedMicrophone microphone;
    HelpWindowController help{defaults};

    std::filesystem::path autostartEntry() const { return folder.path() / "config" / "autostart" / "com.lumora.Lumora.desktop"; }

    SettingsServices services(const std::string &program = "/opt/Lumora App/lumora")
    {
        SettingsServices result;
        result.defaults = &defaults;
        result.exclusions = &exclusions;
        result.installedApps = &apps;
        result.headphones = headphones.get();
        result.microphone = &microphone;
        result.help = &help;
        result.loginItem = LoginItem(autostartEntry(), program);
        return result;
    }

    // Installed applications as a finished scan publishes them (sorted by name).
    void install(std::vector<std::pair<std::string, std::string>> bundleIdsAndNames)
    {
        std::vector<InstalledApp> list;
        for (auto &[bundleId, name] : bundleIdsAndNames)
            list.push_back(InstalledApp{bundleId, name, QIcon()});
        apps.setInstalledApps(std::move(list));
    }
};
