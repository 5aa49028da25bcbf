#include "OCR/OrvaneEngine.h"

#include "Platform/Core/RetryPause.h"

#include "Audio/ModelFolderStamp.h"
#include "OCR/ModelManager.h"
#include "Orvane/Core/Audio/AudioFileSamples.h"
#include "Orvane/Utilities/ModelHubClient.h"
#include "Orvane/Utilities/TaskCancellation.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/ML/ModelFolder.h"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <regex>

namespace fs = std::filesystem;

namespace {

// An error's description as users see it; the engine's own errors give their message.
std::string describe(const std::exception &error)
{
    if (const auto *whisper = dynamic_cast<const WhisperError *>(&error))
        return whisper->message();
    return describeFailure(error);
}

std::size_t characterCount(const std::string &text)
{
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

} // namespace

OrvaneEngine &OrvaneEngine::shared()
{
    return SharedInstance<OrvaneEngine>::get([] { return std::make_unique<OrvaneEngine>(ModelManager::shared()); });
}

OrvaneEngine::OrvaneEngine(ModelManager &modelManager, PipelineFactory pipelineFactory, QObject *parent, Clock &clock)
    : QObject(parent), m_modelManager(modelManager), m_pipelineFactory(std::move(pipelineFactory)), m_clock(clock)
{
}

OrvaneEngine::~OrvaneEngine()
{
    shutDown();
}

void OrvaneEngine::shutDown()
{
    if (!m_worker)
        return;
    m_stop.request_stop();
    m_worker.reset(); // joins: the task in flight throws at its next step, later ones at their first
    m_orvane.reset();
    m_loadedModelId.reset();
}

bool OrvaneEngine::shutDownWithin(std::chrono::milliseconds limit)
{
    if (!m_worker)
        return true;
    requestShutDown();
    // One model call (a window's encoding, say) cannot be interrupted and can
    // take many seconds on a busy machine: the worker and the pipeline it uses
    // are then left as they are, for the process to end without them.
    if (!m_worker->stopBy(std::chrono::steady_clock::now() + limit)) {
        m_stillRunning = true;
        Console::print("OrvaneEngine: The model call in flight did not end in time; it is abandoned with the process");
        return false;
    }
    // The pipeline stays loaded, and an idle worker that has not ended yet is
    // not waited for: tearing down a model takes long and keeps nothing, and
    // the process ends right after a quit without them. The destructor ends
    // both otherwise.
    return true;
}

const std::vector<std::string> &OrvaneEngine::largeModels()
{
    static const std::vector<std::string> models{"openai_whisper-large-v3"};
    return models;
}

int OrvaneEngine::expectedWindows(std::size_t sampleCount)
{
    const float windows = std::ceil(float(sampleCount) / 16000.0f / 30.0f);
    return std::max(int(windows), 1);
}

std::string OrvaneEngine::cleanText(const std::string &text)
{
    static const std::regex specialToken(R"(<\|[^|]*\|>)");
    std::string cleaned = std::regex_replace(text, specialToken, "");
    const auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    const auto begin = std::find_if_not(cleaned.begin(), cleaned.end(), isSpace);
    const auto end = std::find_if_not(cleaned.rbegin(), std::make_reverse_iterator(begin), isSpace).base();
    cleaned = std::string(begin, end);
    for (std::size_t at = cleaned.find("  "); at != std::string::npos; at = cleaned.find("  ", at))
        cleaned.erase(at, 1);
    return cleaned;
}

AppTranscriptionResult OrvaneEngine::convertResults(const TranscriptionResults &results)
{
    AppTranscriptionResult converted;
    for (const auto &result : results) {
        if (!result)
            continue;
        const std::string text = cleanText(result->text());
        if (!text.empty())
            converted.text += (converted.text.empty() ? "" : " ") + text;
        for (const TranscriptionSegment &segment : result->segments()) {
            std::string segmentText = cleanText(segment.text);
            if (segmentText.empty())
                continue;
            converted.segments.push_back({std::move(segmentText), double(segment.start), double(segment.end), double(segment.avgLogprob)});
        }
    }
    return converted;
}

void OrvaneEngine::loadModel(const std::string &modelId, Completion completion)
{
    const std::optional<fs::path> folder = m_modelManager.modelPath(modelId);
    if (!folder) {
        if (completion)
            QueuedCall::post(this, [completion, modelId] { completion(TranscriptionEngineError::modelNotFound(modelId)); });
        return;
    }
    if (!m_worker || m_stop.stop_requested()) {
        if (completion)
            QueuedCall::post(this, [completion] { completion(TranscriptionEngineError::transcriptionFailed("The engine has shut down")); });
        return;
    }
    Console::print("OrvaneEngine: Loading model " + modelId + " from " + folder->string());
    // A failed load leaves nothing loaded. Only a model that was there is
    // reported as unloaded: on a first load nothing changes.
    if (m_orvane || m_loadedModelId)
        unloadModel();

    OrvaneConfig config;
    // Every stage runs on the processor here, whatever the options say; the
    // options are kept as a large model's own, and nothing is said about them.
    if (std::find(largeModels().begin(), largeModels().end(), modelId) != largeModels().end()) {
        config.computeOptions = ModelComputeOptions(MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU,
                                                    MLComputeUnits::cpuOnly);
    }
    // The folder as the catalogue's scan opened it: what it checked is what loads.
    config.modelFolder = m_modelManager.openedModelFolder(modelId);
    config.verbose = false;
    config.logLevel = Logging::LogLevel::error;
    config.download = true;
    config.useBackgroundDownloadSession = false;

    const std::string identity = m_modelManager.folderIdentity(modelId);
    m_worker->post([this, modelId, identity, config, path = *folder, completion, factory = m_pipelineFactory,
                    stop = m_stop.get_token(), &clock = m_clock]() mutable {
        const TaskCancellation::Scope cancellation(stop);
        std::shared_ptr<Orvane> pipeline;
        Attempt attempt = attemptLoad(config, path, factory, pipeline, clock, stop);
        QueuedCall::post(this, [this, modelId, identity, pipeline, attempt = std::move(attempt), completion] {
            finishLoad(modelId, identity, pipeline, attempt, completion);
        });
    });
}

OrvaneEngine::Attempt OrvaneEngine::attemptLoad(OrvaneConfig &config, const fs::path &path, const PipelineFactory &factory,
                                                std::shared_ptr<Orvane> &pipeline, Clock &clock, const std::stop_token &stop)
{
    Attempt attempt;
    std::optional<ModelFolderStamp> before;
    try {
        // A folder the scan did not open is opened here, once, off the interface's thread.
        if (!config.modelFolder)
            config.modelFolder = ModelFolder::open(path);
        before = ModelFolderStamp::of(*config.modelFolder, clock);
        pipeline = factory(config);
        return attempt;
    } catch (const std::exception &error) {
        attempt.failure = describe(error);
        attempt.cause = knownCauseOf(error);
        const auto *model = dynamic_cast<const MLModelError *>(&error);
        attempt.tooLarge = model && model->kind() == MLModelError::Kind::tooLarge;
    } catch (...) {
        attempt.failure = "unknown error";
        attempt.cause = std::nullopt;
    }
    if (attempt.cause != FailureCause::content || !before)
        return attempt;
    // Looked at again once the load has ended: a folder that changed
    // meanwhile (a file written, renamed over, a folder swapped) may have
    // been read half old and half new, whatever the fault says.
    try {
        attempt.folder = *before;
        attempt.steady = stoodStill(*config.modelFolder, *before, clock, stop);
    } catch (const std::exception &error) {
        // Not known to be the folder's fault: said as what it is, and tried again.
        attempt.failure = describe(error);
        attempt.cause = knownCauseOf(error);
        if (attempt.cause && *attempt.cause != FailureCause::memory)
            attempt.cause = FailureCause::system;
    }
    return attempt;
}

bool OrvaneEngine::stoodStill(const ConfinedFolder &folder, const ModelFolderStamp &before, Clock &clock,
                              const std::stop_token &stop)
{
    ModelFolderStamp after = ModelFolderStamp::of(folder, clock);
    if (after != before || after.isSteadySince(before))
        return after == before;
    // A load that failed at once: the folder is looked at again once the
    // settling time has passed since the first look.
    std::mutex lock;
    std::condition_variable woken;
    const std::stop_callback wake(stop, [&] {
        const std::lock_guard guard(lock);
        woken.notify_all();
    });
    {
        std::unique_lock held(lock);
        if (clock.waitUntil(woken, held, before.takenAt() + ModelFolderStamp::settlingTime, [&] { return stop.stop_requested(); }))
            return false;
    }
    after = ModelFolderStamp::of(folder, clock);
    return after.isSteadySince(before);
}

void OrvaneEngine::finishLoad(const std::string &modelId, const std::string &identity, std::shared_ptr<Orvane> pipeline,
                              const Attempt &attempt, const Completion &completion)
{
    if (!attempt.failure && pipeline) {
        m_orvane = std::move(pipeline);
        m_loadedModelId = modelId;
        m_loadedIdentity = identity;
        m_retries.erase(modelId);
        Console::print("OrvaneEngine: Model " + modelId + " loaded successfully");
        if (completion)
            completion(std::nullopt);
        return;
    }
    const std::string description = attempt.failure.value_or("no pipeline was created");
    // Nothing fails the load of a model for good but the engine shutting
    // down meanwhile (or a factory that gave no pipeline, which only tests give).
    if (attempt.cause == FailureCause::cancelled || m_stop.stop_requested() || !attempt.failure) {
        Console::print("OrvaneEngine: Failed to load model: " + description);
        if (completion)
            completion(TranscriptionEngineError::transcriptionFailed("Failed to load model: " + description));
        return;
    }
    // A failure that names no cause is not waited out here: the job meets
    // it as its own, and tries it again only a few times.
    if (!attempt.cause) {
        m_retries.erase(modelId);
        Console::print("OrvaneEngine: Failed to load model " + modelId + ": " + description);
        if (completion)
            completion(TranscriptionEngineError::transcriptionFailedWithoutCause("Failed to load model: " + description));
        return;
    }
    if (attempt.tooLarge) {
        refuseForNow(modelId, TranscriptionEngineError::modelTooLarge(modelId, description), completion);
        return;
    }
    // Memory taken meanwhile (the runtime's allocator's too), too many open
    // files, a read error, a module that did not load, a tokenizer the hub
    // gives that cannot be used: no change of the folder mends these, so its
    // job does not wait for one. It is tried again after a pause that grows
    // with each failure in a row, and the job is told when.
    if (attempt.cause != FailureCause::content) {
        Retry &retry = m_retries[modelId];
        if (retry.identity != identity)
            retry = Retry{};
        retry.identity = identity;
        retry.reason = description;
        const auto pause = RetryPause::after(++retry.failures);
        retry.notBefore = m_clock.steadyNow() + pause;
        refuseForNow(modelId,
                     TranscriptionEngineError::modelUnreachable(modelId, description + "; it is tried again in " + RetryPause::shown(pause),
                                                                pause),
                     completion);
        return;
    }
    m_retries.erase(modelId);
    // The folder could not be opened: gone, or something else in its place.
    if (!attempt.folder) {
        refuseForNow(modelId, TranscriptionEngineError::modelUnreachable(modelId, description), completion);
        return;
    }
    if (!attempt.steady) {
        refuseForNow(modelId,
                     TranscriptionEngineError::modelUnreachable(
                         modelId, "its folder changed while it loaded (" + description + "); it loads once its folder is steady"),
                     completion);
        return;
    }
    // The folder stood still and does not load: the catalogue says so until
    // it changes, and a job waits for that change, as for a model the
    // catalogue's own look finds unusable.
    m_modelManager.noteLoadFault(modelId, *attempt.folder, description);
    refuseForNow(modelId, TranscriptionEngineError::modelUnreachable(modelId, description), completion);
}

void OrvaneEngine::refuseForNow(const std::string &modelId, const TranscriptionEngineError &error, const Completion &completion)
{
    // Memory taken, or the folder changed or found not to load, since the
    // catalogue's last look: it looks again, and says so on the model's row;
    // the job waits as for a model not there.
    Console::print("OrvaneEngine: Model " + modelId + " cannot be loaded now: " + error.payload());
    m_modelManager.rescan();
    if (completion)
        completion(error);
}

void OrvaneEngine::unloadModel()
{
    m_orvane.reset();
    m_loadedModelId.reset();
    m_loadedIdentity.clear();
    Console::print("OrvaneEngine: Model unloaded");
}

void OrvaneEngine::ensureModelLoaded(const std::optional<std::string> &modelId, Completion completion)
{
    const std::string wanted = modelId.value_or(m_modelManager.selectedModelId());
    // The catalogue looks at the models folder again, off the main thread, so
    // that a model replaced, damaged or removed since the last look is seen:
    // the answer follows that look.
    m_modelManager.rescan([this, alive = QPointer<OrvaneEngine>(this), wanted, completion = std::move(completion)] {
        if (alive)
            answerEnsure(wanted, completion);
    });
}

void OrvaneEngine::answerEnsure(const std::string &wanted, const Completion &completion)
{
    if (m_loadedModelId == wanted && m_orvane && m_loadedIdentity == m_modelManager.folderIdentity(wanted)) {
        if (completion)
            QueuedCall::post(this, [completion] { completion(std::nullopt); });
        return;
    }
    if (m_modelManager.isModelDownloaded(wanted)) {
        // A load that failed for what no change of the folder mends waits
        // out its pause, unless the folder has been replaced or rewritten since.
        const auto retry = m_retries.find(wanted);
        if (retry != m_retries.end() && retry->second.identity == m_modelManager.folderIdentity(wanted) &&
            m_clock.steadyNow() < retry->second.notBefore) {
            const Clock::Duration left = retry->second.notBefore - m_clock.steadyNow();
            const TranscriptionEngineError error =
                TranscriptionEngineError::modelUnreachable(wanted, retry->second.reason + "; it is tried again in " + RetryPause::shown(left), left);
            if (completion)
                QueuedCall::post(this, [completion, error] { completion(error); });
            return;
        }
        loadModel(wanted, completion);
        return;
    }
    if (completion)
        QueuedCall::post(this, [completion, wanted] { completion(TranscriptionEngineError::modelNotFound(wanted)); });
}

void OrvaneEngine::transcribe(const fs::path &audioURL, ProgressHandler progressHandler, TranscriptionCompletion completion)
{
    const auto deliver = [this, completion](Outcome outcome) {
        if (completion)
            QueuedCall::post(this, [completion, outcome = std::move(outcome)] { completion(outcome); });
    };
    if (m_stop.stop_requested()) {
        deliver(TranscriptionEngineError::transcriptionFailed("The engine has shut down"));
        return;
    }
    if (!m_orvane || !m_worker) {
        deliver(TranscriptionEngineError::modelNotLoaded());
        return;
    }
    try {
        if (!FileIO::exists(audioURL)) {
            deliver(TranscriptionEngineError::audioFileNotFound(audioURL.string()));
            return;
        }
    } catch (const FileError &error) {
        // A look that failed leaves the file unknown, never absent: its
        // cause (the system's, memory) says the job may run again.
        deliver(TranscriptionEngineError::transcriptionFailed(error.what(), error));
        return;
    }
    Console::print("OrvaneEngine: Starting transcription of " + audioURL.filename().string());
    Console::print("OrvaneEngine: Loading audio file...");

    m_worker->post([pipeline = m_orvane, audioURL, progressHandler = std::move(progressHandler), deliver,
                    stop = m_stop.get_token()] {
        // The engine's own cancellation: every model call checks the token, and
        // the decoding loop's progress callback asks for an early stop.
        const TaskCancellation::Scope cancellation(stop);
        const ProcessSettings::LargeBufferHeap heap;
        try {
            TaskCancellation::checkCancellation();
            // Decoded a piece at a time as the windows reach it, so that memory
            // does not grow with the recording's length.
            AudioFileSamples samples(audioURL.string());
            Console::print("OrvaneEngine: Audio loaded - " + std::to_string(samples.count()) + " samples");
            const int windows = expectedWindows(std::size_t(samples.count()));
            char duration[32];
            std::snprintf(duration, sizeof duration, "%.1f", double(samples.count()) / 16000.0);
            Console::print(std::string("OrvaneEngine: Audio duration: ") + duration + "s, expected windows: " + std::to_string(windows));

            const TranscriptionCallback callback = [progressHandler, windows,
                                                    stop](const TranscriptionProgress &progress) -> std::optional<bool> {
                if (stop.stop_requested())
                    return false;
                if (progressHandler)
                    progressHandler(std::clamp(double(progress.windowId + 1) / double(windows), 0.0, 1.0));
                return std::nullopt;
            };
            const TranscriptionResults results = pipeline->transcribe(samples, std::nullopt, callback, nullptr);
            AppTranscriptionResult converted = convertResults(results);
            Console::print("OrvaneEngine: Transcription complete - " + std::to_string(converted.segments.size()) + " segments, " +
                           std::to_string(characterCount(converted.text)) + " chars");
            deliver(std::move(converted));
        } catch (const CancellationError &error) {
            Console::print("OrvaneEngine: Transcription cancelled");
            deliver(TranscriptionEngineError::transcriptionFailed(error.what(), FailureCause::cancelled));
        } catch (const WhisperError &error) {
            // A broken model's line is said once, by whoever the failure reaches
            // (a job says it as its own failure).
            if (error.kind() == WhisperError::Kind::modelOutputNotFinite) {
                deliver(TranscriptionEngineError::modelOutputNotFinite(error.message()));
                return;
            }
            Console::print("OrvaneEngine: Transcription failed: " + error.message());
            deliver(TranscriptionEngineError::transcriptionFailed(error.message(), error));
        } catch (const std::exception &error) {
            // A failure of the moment (a module that did not load, too many
            // open files, memory) keeps its cause, so that its job waits and
            // runs again rather than fail for good; one that names no cause
            // says so, and its job is tried again only a few times.
            Console::print("OrvaneEngine: Transcription failed: " + describe(error));
            deliver(TranscriptionEngineError::transcriptionFailed(describe(error), error));
        }
    });
}

void OrvaneEngine::transcribeWithSelectedModel(const fs::path &audioURL, ProgressHandler progressHandler,
                                               TranscriptionCompletion completion)
{
    ensureModelLoaded(std::nullopt, [this, audioURL, progressHandler = std::move(progressHandler),
                                     completion](std::optional<TranscriptionEngineError> error) mutable {
        if (error) {
            if (completion)
                completion(*error);
            return;
        }
        transcribe(audioURL, std::move(progressHandler), std::move(completion));
    });
}
