#include "App/AppDelegate.h"

#include "App/AppState.h"
#include "App/GlobalHotKey.h"
#include "App/StarredMomentManager.h"
#include "Capture/MeetingAudioCaptureManager.h"
#include "OCR/OCRHelperClient.h"
#include "Platform/UserDefaults.h"
#include "Security/DataMigration.h"
#include "Storage/ChunkScheduler.h"
#include "Storage/Database.h"

#include <memory>

// The application's own services for the launch sequence.
AppDelegate::LaunchServices AppDelegate::standardServices()
{
    LaunchServices services;
    services.migrateDatabaseFirst = [] { DataMigration::shared().migrateDatabaseFirst(); };
    services.migrateIfNeeded = [] { DataMigration::shared().migrateIfNeeded(); };
    services.configureOCRHelpers = [](const std::filesystem::path &executable) { OCRHelperClient::configure(executable); };
    services.startOCRBackfill = [] { Database::shared(); };
    services.startChunkScheduler = [] { ChunkScheduler::shared().start(); };
    // The star hot key lives as long as the delegate that holds these services;
    // when it cannot be registered, starring stays possible from the popover.
    auto starHotKey = std::make_shared<std::unique_ptr<GlobalHotKey>>();
    services.registerStarHotKey = [starHotKey] {
        *starHotKey = GlobalHotKey::create(1, GlobalHotKey::cmdKey | GlobalHotKey::optionKey,
                                           [] { StarredMomentManager::starCurrentMoment(); });
    };
    services.appState = [] () -> AppState & { return AppState::shared(); };
    services.recorder = &MeetingAudioCaptureManager::shared();
    services.defaults = &UserDefaults::standard();
    return services;
}
