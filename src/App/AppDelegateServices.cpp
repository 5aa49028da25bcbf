#include "App/AppDelegate.h"

#include "App/AppConfigManager.h"
#include "App/AppState.h"
#include "App/GlobalHotKey.h"
#include "App/StarredMomentManager.h"
#include "Audio/SpeakerDiarizer.h"
#include "Capture/MeetingAudioCaptureManager.h"
#include "OCR/ModelManager.h"
#include "OCR/OCRHelperClient.h"
#include "OCR/OCRRetryManager.h"
#include "OCR/OrvaneEngine.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/AppPaths.h"
#include "Security/DataMigration.h"
#include "Storage/ChunkScheduler.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"
#include "Storage/LeftoverSweep.h"
#include "Storage/StorageMaintenance.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

// The speech objects of the application, made on first use and ended in the
// shutdown order rather than among the statics at exit, before the application
// object: the job queue first, which uses the others, the model catalogue last,
// which the engine uses.
struct SpeechObjects
{
    ModelManager::Lifetime models;
    OrvaneEngine::Lifetime engine;
    SpeakerDiarizer::Lifetime diarizer;
    TranscriptionQueue::Lifetime queue;
};

} // namespace

// The application's own services for the launch sequence.
AppDelegate::LaunchServices AppDelegate::standardServices()
{
    using Deadline = LaunchServices::Deadline;
    LaunchServices services;
    // They live as long as the delegate that holds these services.
    auto speech = std::make_shared<SpeechObjects>();
    services.migrateDatabaseFirst = [] { DataMigration::shared().migrateDatabaseFirst(); };
    services.migrateIfNeeded = [] { DataMigration::shared().migrateIfNeeded(); };
    services.sweepLeftovers = [](std::chrono::system_clock::time_point launchedAt) {
        LeftoverSweep::sweepAtLaunch(AppPaths::dataRoot(), Database::shared(), FrameStore::shared(), launchedAt);
        Paths::removeStalePrivateTemporaryFiles(launchedAt);
    };
    services.configureOCRHelpers = [](const std::filesystem::path &executable) { OCRHelperClient::configure(executable); };
    // Creating the backfill creates the store, which opens and keys the database.
    services.startOCRBackfill = [] { OCRRetryManager::shared().start(); };
    services.startChunkScheduler = [] {
        ChunkScheduler::shared().start();
        // Tests of the shutdown need a chunk pass under way without waiting for
        // the first scheduled one.
        if (const char *now = std::getenv("LUMORA_CHUNK_PASS_AT_LAUNCH"); now && std::string_view(now) == "1")
            ChunkScheduler::shared().runChunkingPass();
    };
    // The star hot key lives as long as the delegate that holds these services;
    // when it cannot be registered, starring stays possible from the popover.
    auto starHotKey = std::make_shared<std::unique_ptr<GlobalHotKey>>();
    services.registerStarHotKey = [starHotKey] {
        *starHotKey = GlobalHotKey::create(1, GlobalHotKey::cmdKey | GlobalHotKey::optionKey,
                                           [] { StarredMomentManager::starCurrentMoment(); });
    };
    services.checkRemoteConfigOnLaunch = [] { AppConfigManager::shared().checkOnLaunch(); };
    services.appState = [] () -> AppState & { return AppState::shared(); };
    services.recorder = &MeetingAudioCaptureManager::shared();
    services.defaults = &UserDefaults::standard();

    // Nothing here waits: a running recording stops, its tracks close and
    // their sealing begins at once; the chunk pass and the backfill, the job
    // under way, the engine's decoding, the diarization and the catalogue's
    // scan of the models folder are told to stop.
    services.askToStop = [speech] {
        MeetingAudioCaptureManager::shared().beginShutDown();
        ChunkScheduler::shared().requestStop();
        OCRRetryManager::shared().requestStop();
        if (TranscriptionQueue *queue = speech->queue.ifCreated())
            queue->requestStop();
        if (OrvaneEngine *engine = speech->engine.ifCreated())
            engine->requestShutDown();
        if (SpeakerDiarizer *diarizer = speech->diarizer.ifCreated())
            diarizer->requestShutDown();
        if (ModelManager *models = speech->models.ifCreated())
            models->requestStopScans();
    };
    services.stopCapture = [](Deadline) {
        if (AppState *state = AppState::sharedIfCreated())
            state->haltCapture();
        return true;
    };
    services.releaseCapture = [](Deadline deadline) {
        AppState *state = AppState::sharedIfCreated();
        return !state || state->shutDown(deadline);
    };
    services.stopChunkScheduler = [](Deadline deadline) { return ChunkScheduler::shared().stop(deadline); };
    // The backfill runs below the interface, so on a busy machine a recognition of
    // its own can take long: its worker is ended first and the frame under way
    // comes back unrecognised (it stays pending), then the pass is waited for.
    services.stopOCRBackfill = [](Deadline deadline) {
        OCRRetryManager::shared().requestStop();
        if (const std::shared_ptr<OCRHelperClient> worker = OCRHelperClient::backfill())
            worker->stop();
        return OCRRetryManager::shared().stop(deadline);
    };
    // Nothing asks for recognition any more: the worker processes are ended and
    // reaped, and a request still in flight comes back empty (its frame stays pending).
    services.stopOCRHelpers = [](Deadline) {
        OCRHelperClient::stopAll();
        return true;
    };
    // The job under way stops waiting at once and goes back to "pending"; the
    // engine's decoding stops at its next step, the diarization after its
    // current chunk, the catalogue's scan at its next folder, and their
    // workers end.
    services.stopTranscriptionQueue = [speech](Deadline deadline) {
        const auto left = [deadline] {
            return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now()),
                            std::chrono::milliseconds(0));
        };
        bool ended = true;
        if (TranscriptionQueue *queue = speech->queue.ifCreated())
            ended = queue->stop(deadline);
        // A model call cannot be cut short: when one outlasts the deadline,
        // the process ends without the engine and the diarizer (see main()).
        // Both were asked to stop at once; they are waited for side by side.
        if (OrvaneEngine *engine = speech->engine.ifCreated())
            ended = engine->shutDownWithin(left()) && ended;
        if (SpeakerDiarizer *diarizer = speech->diarizer.ifCreated())
            ended = diarizer->shutDownWithin(left()) && ended;
        if (ModelManager *models = speech->models.ifCreated())
            ended = models->stopScans(deadline) && ended;
        return ended;
    };
    // Once every other part has stopped, while the key, the file encryptor and
    // the store still exist.
    services.finishRecordings = [](Deadline deadline) {
        return MeetingAudioCaptureManager::shared().shutDown(deadline);
    };
    services.stopStorageMaintenance = [](Deadline deadline) {
        StorageMaintenance *maintenance = StorageMaintenance::sharedIfCreated();
        return !maintenance || maintenance->stop(deadline);
    };
    services.closeStore = [] {
        if (Database *store = Database::sharedIfCreated(); store && !store->close())
            Console::print("Database: still in use at the quit; it ends with the process");
    };
    return services;
}
