#pragma once

#include "Platform/Services/LoginItem.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class AppState;
class AudioCaptureManager;
class ExclusionManager;
class HeadphoneDetector;
class HelpWindowController;
class InstalledAppsProvider;
class ModelManager;
class PermissionsManager;
class SpeakerDiarizer;
class StopSignal;
class QWidget;
class StorageMaintenance;
class TranscriptionQueue;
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
    // The microphone's state as the program last found it; none: "Unknown"
    // until the page's own test answers.
    PermissionsManager *permissions = nullptr;
    // How often the Audio page, while shown, looks whether the sound server
    // has come or gone (off the main thread, through `microphone`).
    std::chrono::milliseconds soundServerWatchInterval = std::chrono::seconds(2);
    HelpWindowController *help = nullptr;
    ModelManager *models = nullptr;
    TranscriptionQueue *transcriptionQueue = nullptr;
    // Lists the speech models' files at the model hub (ModelManager::hubListing),
    // so that the model rows offer a download only of a form that loads here.
    // Runs off the main thread; none: the rows offer no download.
    std::function<std::vector<std::string>(const StopSignal &cancel)> listSpeechModelHub;
    // Whether the speaker models loaded, and a retry; no line when none.
    SpeakerDiarizer *diarizer = nullptr;
    LoginItem loginItem = LoginItem::mainApp();
    // The keyring account of the user's key for the chat-completion service.
    std::string apiKeyAccount = "super_api_key";
    // Asks the user for the export folder; nothing when the user cancels.
    std::function<std::optional<std::filesystem::path>(QWidget *parent)> chooseExportFolder = askForExportFolder;
    // The measurement and deletions of the recorded data.
    StorageMaintenance *storage = nullptr;
    // The switches that a full deletion turns off first; none when the program
    // has no central state (nothing records then).
    AppState *appState = nullptr;

    static SettingsServices standard();

    // A folder dialog titled "Choose Export Folder" for one folder.
    static std::optional<std::filesystem::path> askForExportFolder(QWidget *parent);
};
