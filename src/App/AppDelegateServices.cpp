#include "App/AppDelegate.h"

#include "App/AppState.h"
#include "Capture/MeetingAudioCaptureManager.h"
#include "OCR/OCRHelperClient.h"
#include "Platform/UserDefaults.h"
#include "Security/DataMigration.h"
#include "Storage/ChunkScheduler.h"
#include "Storage/Database.h"

// The application's own services for the launch sequence.
AppDelegate::LaunchServices AppDelegate::standardServices()
{
    LaunchServices services;
    services.migrateDatabaseFirst = [] { DataMigration::shared().migrateDatabaseFirst(); };
    services.migrateIfNeeded = [] { DataMigration::shared().migrateIfNeeded(); };
    services.configureOCRHelpers = [](const std::filesystem::path &executable) { OCRHelperClient::configure(executable); };
    services.startOCRBackfill = [] { Database::shared(); };
    services.startChunkScheduler = [] { ChunkScheduler::shared().start(); };
    services.appState = [] () -> AppState & { return AppState::shared(); };
    services.recorder = &MeetingAudioCaptureManager::shared();
    services.defaults = &UserDefaults::standard();
    return services;
}
