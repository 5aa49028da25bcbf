#pragma once

#include "Audio/ModelFolderStamp.h"
#include "OCR/TranscriptionEngine.h"
#include "Orvane/Core/Orvane.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/SerialQueue.h"
#include "Platform/Core/SharedInstance.h"

#include <QObject>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class ConfinedFolder;
class ModelManager;

// The application's speech engine: loads a downloaded catalogue model into an
// Orvane pipeline and turns plain audio files into cleaned, timed segments.
//
// Threads: called on the main thread, which owns the loaded pipeline and the
// loaded id. Creating a pipeline, decoding audio and transcribing run one at
// a time on the engine's own worker; completions come back on the main
// thread. A transcription keeps its pipeline alive even when the model is
// unloaded meanwhile. shutDown() cancels the work in flight at its next
// decoding step and joins the worker.
class OrvaneEngine : public QObject, public TranscriptionEngine
{
    Q_OBJECT

public:
    // Creates a loaded pipeline from a configuration; throws on failure.
    using PipelineFactory = std::function<std::unique_ptr<Orvane>(const OrvaneConfig &config)>;

    // The engine over ModelManager::shared(), made on first use; it lives in
    // the application's Lifetime when one is open (see SharedInstance).
    static OrvaneEngine &shared();
    using Lifetime = SharedInstance<OrvaneEngine>::Lifetime;
    // The clock times the pauses before a failed load is tried again, and how
    // long a model folder must stand still to be known steady.
    explicit OrvaneEngine(ModelManager &modelManager, PipelineFactory pipelineFactory = Orvane::create, QObject *parent = nullptr,
                          Clock &clock = Clock::system());
    ~OrvaneEngine() override;

    // Models that must not run on the Neural Engine.
    static const std::vector<std::string> &largeModels();
    // The number of 30-second windows the engine expects for that many 16 kHz samples; at least 1.
    static int expectedWindows(std::size_t sampleCount);
    // The text without the model's special tokens ("<|...|>"), trimmed, runs of blanks made single.
    static std::string cleanText(const std::string &text);
    static AppTranscriptionResult convertResults(const TranscriptionResults &results);

    std::shared_ptr<Orvane> orvane() const { return m_orvane; }
    const std::optional<std::string> &loadedModelId() const { return m_loadedModelId; }

    bool isReady() const override { return m_orvane != nullptr; }
    std::optional<std::string> currentModel() const override { return m_loadedModelId; }
    // Unloads first, so a failed load leaves nothing loaded. The folder is the
    // one the catalogue's latest scan found.
    void loadModel(const std::string &modelId, Completion completion) override;
    void unloadModel() override;
    void transcribe(const std::filesystem::path &audioURL, ProgressHandler progressHandler, TranscriptionCompletion completion) override;
    // Answers once the catalogue has looked at the models folder again: the
    // loaded model when its folder is as it was loaded, else a load of the
    // folder found, else "model not found". Never reads the folder itself.
    void ensureModelLoaded(const std::optional<std::string> &modelId, Completion completion) override;
    // ensureModelLoaded for the selected model, then transcribe.
    void transcribeWithSelectedModel(const std::filesystem::path &audioURL, ProgressHandler progressHandler,
                                     TranscriptionCompletion completion);

    // Cancels the load or transcription in flight (through the engine's own
    // cancellation: the decoding stops at its next step) and every one asked
    // for after it, waits for the worker to end and unloads the model. Later
    // requests fail at once. Main thread; any later call does nothing.
    void shutDown();
    // The first half of shutDownWithin(), so that a quit can ask every part to
    // stop before it waits for any: the work in flight is cancelled and later
    // requests fail. Returns at once.
    void requestShutDown() { m_stop.request_stop(); }
    // shutDown() that waits at most `limit` for the worker and leaves the
    // loaded pipeline to the destructor (or to the process's end, after a
    // quit): false when a model call was still running then. The worker and
    // the pipeline are then kept,
    // stillRunning() holds, and the process must end without destroying the
    // engine (std::_Exit), since the worker cannot be joined in time.
    bool shutDownWithin(std::chrono::milliseconds limit);
    bool stillRunning() const { return m_stillRunning; }

private:
    // What failed a load is knownCauseOf()'s (FailureCause): only a content
    // fault, met with the folder steady, is the folder's to mend; every
    // other cause is tried again after a pause. One that names no cause is
    // not waited out: the job meets it as its own failure, which it tries a
    // few times. A model too large for the memory there is now
    // (MLModelError::Kind::tooLarge) is said in words of its own.
    // How a load on the worker ended.
    struct Attempt
    {
        // Why it failed; none when it loaded.
        std::optional<std::string> failure;
        // None when the failure named none.
        std::optional<FailureCause> cause = FailureCause::content;
        bool tooLarge = false;
        // The model folder as stamped before the load, and whether it stood
        // still through it (only for a failure of the folder's).
        std::optional<ModelFolderStamp> folder;
        bool steady = false;
    };
    // One load, on the worker: never throws.
    static Attempt attemptLoad(OrvaneConfig &config, const std::filesystem::path &path, const PipelineFactory &factory,
                               std::shared_ptr<Orvane> &pipeline, Clock &clock, const std::stop_token &stop);
    // Whether the folder, stamped `before` the load, is the same now and at
    // least the settling time after it (waiting out what is left of that
    // time, unless `stop` is requested).
    static bool stoodStill(const ConfinedFolder &folder, const ModelFolderStamp &before, Clock &clock, const std::stop_token &stop);
    // ensureModelLoaded() once the catalogue has answered.
    void answerEnsure(const std::string &wanted, const Completion &completion);
    // A load refused for now (memory, a folder that changed under it or
    // does not load): the catalogue looks again, and the job waits rather
    // than fails.
    void refuseForNow(const std::string &modelId, const TranscriptionEngineError &error, const Completion &completion);
    // The end of a load on the main thread. A failure of the folder's own
    // files met with the folder steady is the catalogue's to say until the
    // folder changes (ModelManager::noteLoadFault), and its job waits for
    // that; one met while the folder changed says so. Any other failure,
    // unless the engine was shutting down, is tried again after a pause.
    void finishLoad(const std::string &modelId, const std::string &identity, std::shared_ptr<Orvane> pipeline,
                    const Attempt &attempt, const Completion &completion);

    ModelManager &m_modelManager;
    const PipelineFactory m_pipelineFactory;
    Clock &m_clock;
    // A model whose last loads failed for what its folder does not mend:
    // how many in a row, why the last did, and when it may be tried again
    // (for the folder as it was then, by its identity).
    struct Retry
    {
        int failures = 0;
        Clock::SteadyTime notBefore{};
        std::string reason;
        std::string identity;
    };
    std::map<std::string, Retry> m_retries;
    std::shared_ptr<Orvane> m_orvane;
    std::optional<std::string> m_loadedModelId;
    // The loaded model folder's identity (ModelManager::folderIdentity, as
    // the scan before the load found it): a folder replaced or rewritten
    // since is loaded afresh.
    std::string m_loadedIdentity;
    // Asked to stop by shutDown(); the worker's tasks run under its token.
    std::stop_source m_stop;
    bool m_stillRunning = false;
    // Last, so that running work ends before anything else goes; none after shutDown().
    std::unique_ptr<SerialQueue> m_worker = std::make_unique<SerialQueue>();
};
