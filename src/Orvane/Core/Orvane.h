#pragma once

#include "Orvane/Core/Audio/AudioChunking.h"
#include "Orvane/Core/Audio/AudioInputConfig.h"
#include "Orvane/Core/Audio/AudioProcessing.h"
#include "Orvane/Core/AudioEncoding.h"
#include "Orvane/Core/DecodingOptions.h"
#include "Orvane/Core/FeatureExtracting.h"
#include "Orvane/Core/ModelComputeOptions.h"
#include "Orvane/Core/ModelState.h"
#include "Orvane/Core/ModelSupport.h"
#include "Orvane/Core/ModelSupportConfig.h"
#include "Orvane/Core/ModelVariant.h"
#include "Orvane/Core/OrvaneConfig.h"
#include "Orvane/Core/Text/SegmentSeeker.h"
#include "Orvane/Core/Text/WhisperTokenizer.h"
#include "Orvane/Core/TextDecoding.h"
#include "Orvane/Core/TranscribeTask.h"
#include "Orvane/Core/TranscriptionResult.h"
#include "Orvane/Core/TranscriptionState.h"
#include "Orvane/Core/WhisperMLModel.h"
#include "Orvane/Utilities/ModelHubClient.h"
#include "Orvane/Utilities/Progress.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class VoiceActivityDetector;

// The results of one transcription: one per transcribed piece of audio.
using TranscriptionResults = std::vector<std::shared_ptr<TranscriptionResult>>;
// The results of one item of a several-item call, or what its transcription threw.
using TranscriptionItemResult = AudioChunking::ChunkResult;

// The spoken language of a window and the probability of every language.
struct DetectedLanguage
{
    std::string language;
    std::map<std::string, float> langProbs;
};

// Where a model repository is fetched from and stored.
struct RepositoryAccess
{
    // Absent: the hub client's default download base.
    std::optional<std::filesystem::path> downloadBase;
    std::optional<std::string> token;
    // Absent: Constants::defaultRemoteEndpoint().
    std::optional<std::string> endpoint;
    DownloadSession session = DownloadSession::standard;
    // When given and requested, a running listing or download is abandoned.
    const StopSignal *cancel = nullptr;
    // The most a model file the listing gives no size for may hold; absent:
    // the hub client's default (ModelHubOptions::undeclaredWeightsByteLimit).
    std::optional<std::int64_t> undeclaredWeightsByteLimit;
};

// What setupModels works from.
struct ModelSetup
{
    std::optional<std::string> model;
    std::optional<std::filesystem::path> downloadBase;
    std::optional<std::string> modelRepo;
    std::optional<std::string> modelToken;
    std::optional<ConfinedFolder> modelFolder;
    bool download = true;
    std::string remoteConfigName = "config.json";
    std::optional<std::string> endpoint;
};

// The speech-to-text engine as the rest of the program uses it: it puts the
// stages together, finds or downloads a speech model folder, loads its
// models and tokenizer, and transcribes files or 16 kHz mono sample arrays.
//
// Threads: every operation blocks its caller; run them off the main thread.
// Loading, unloading and transcribing must not overlap, except that the
// several-item forms run their items at the same time (each on a thread of
// its own) and a transcription that finds the models unloaded loads them
// once for all. Callbacks run on the thread that does the work (progress
// callbacks on the engine's low-priority executor) and must accept calls
// from several threads at once.
class Orvane
{
public:
    using ModelStateCallback = std::function<void(std::optional<ModelState> oldState, ModelState newState)>;
    using TranscriptionStateCallback = std::function<void(TranscriptionState state)>;
    using DownloadProgressCallback = std::function<void(const Progress &progress)>;

    static constexpr int sampleRate = 16000;
    static constexpr int hopLength = 160;
    static constexpr float secondsPerTimeToken = 0.02f;
    static std::string deviceName();
    static constexpr const char *defaultModelRepo = "quillonhq/orvane-coreml";

    // The whole creation: builds the object from the configuration, sets up
    // the model folder (downloading it when asked) and prewarms and loads
    // the models as the configuration asks. Throws WhisperError, the hub
    // client's errors and the model runtime's errors.
    static std::unique_ptr<Orvane> create(const OrvaneConfig &config);

    // Builds the object only: stages, compute units, folders and the
    // logger's level. create() then runs the set-up through the virtual
    // operations, so a subclass that replaces them is honoured.
    explicit Orvane(const OrvaneConfig &config);
    virtual ~Orvane();
    Orvane(const Orvane &) = delete;
    Orvane &operator=(const Orvane &) = delete;

    ModelVariant modelVariant() const;
    ModelState modelState() const;
    ModelComputeOptions modelCompute() const;
    void setModelCompute(ModelComputeOptions compute);
    AudioInputConfig audioInputConfig() const;
    void setAudioInputConfig(AudioInputConfig config);
    std::shared_ptr<const WhisperTokenizer> tokenizer() const;
    // Also hands the tokenizer to the text decoder.
    void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer);
    std::shared_ptr<AudioProcessing> audioProcessor() const;
    void setAudioProcessor(std::shared_ptr<AudioProcessing> stage);
    std::shared_ptr<FeatureExtracting> featureExtractor() const;
    void setFeatureExtractor(std::shared_ptr<FeatureExtracting> stage);
    std::shared_ptr<AudioEncoding> audioEncoder() const;
    void setAudioEncoder(std::shared_ptr<AudioEncoding> stage);
    std::shared_ptr<TextDecoding> textDecoder() const;
    void setTextDecoder(std::shared_ptr<TextDecoding> stage);
    std::shared_ptr<SegmentSeeking> segmentSeeker() const;
    void setSegmentSeeker(std::shared_ptr<SegmentSeeking> stage);
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector() const;
    void setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector);
    TranscriptionTimings currentTimings() const;
    std::shared_ptr<Progress> progress() const;
    // The model folder's path, for messages.
    std::optional<std::filesystem::path> modelFolder() const;
    // The model folder as it was opened: everything of the model, the
    // tokenizer too, is read through it.
    std::optional<ConfinedFolder> openedModelFolder() const;
    void setModelFolder(std::optional<ConfinedFolder> folder);
    // Opens the folder at the path (MLModelError of kind unreachable when it cannot be).
    void setModelFolder(const std::filesystem::path &folder);
    DownloadSession useBackgroundDownloadSession() const { return m_session; }
    SegmentDiscoveryCallback segmentDiscoveryCallback() const;
    void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback);
    ModelStateCallback modelStateCallback() const;
    void setModelStateCallback(ModelStateCallback callback);
    TranscriptionStateCallback transcriptionStateCallback() const;
    void setTranscriptionStateCallback(TranscriptionStateCallback callback);

    // A given folder becomes the model folder as it is; else, when the
    // set-up may download, the model is fetched from the repository and its
    // folder becomes the model folder; else nothing happens. A failed
    // download throws modelsUnavailable with its description.
    virtual void setupModels(const ModelSetup &setup);
    virtual void prewarmModels();
    // Loads the folder's models into the stages (then the tokenizer, unless
    // only prewarming). Throws modelsUnavailable for a missing folder or
    // model file; the stages' and the tokenizer's errors pass unchanged, and
    // nothing is rolled back.
    virtual void loadModels(PrewarmMode mode = PrewarmMode::keep);
    virtual void loadTokenizerIfNeeded();
    virtual void unloadModels();
    // Stops live recording and starts fresh timings.
    void clearState();
    // Every emitted engine log line goes to the callback (the system log without one).
    void loggingCallback(Logging::Callback callback);

    // The language of the first 30 seconds of a file or an array.
    virtual DetectedLanguage detectLanguage(const std::string &audioPath);
    virtual DetectedLanguage detectLangauge(const std::vector<float> &audioArray);

    // Several files or arrays, each with its own result in input order; a
    // failed item gets nothing (or its error) in its place.
    virtual std::vector<std::optional<TranscriptionResults>> transcribe(const std::vector<std::string> &audioPaths,
                                                                        const std::optional<DecodingOptions> &decodeOptions = std::nullopt,
                                                                        TranscriptionCallback callback = nullptr);
    virtual std::vector<TranscriptionItemResult> transcribeWithResults(const std::vector<std::string> &audioPaths,
                                                                       const std::optional<DecodingOptions> &decodeOptions = std::nullopt,
                                                                       TranscriptionCallback callback = nullptr);
    virtual std::vector<std::optional<TranscriptionResults>> transcribe(const std::vector<std::vector<float>> &audioArrays,
                                                                        const std::optional<DecodingOptions> &decodeOptions = std::nullopt,
                                                                        TranscriptionCallback callback = nullptr);
    virtual std::vector<TranscriptionItemResult> transcribeWithResults(const std::vector<std::vector<float>> &audioArrays,
                                                                       const std::optional<DecodingOptions> &decodeOptions = std::nullopt,
                                                                       TranscriptionCallback callback = nullptr);
    // Batches of W arrays (W the largest concurrentWorkerCount; all at once
    // for 0), one batch after the other. Lists of different lengths give a
    // single failure.
    virtual std::vector<TranscriptionItemResult> transcribeWithOptions(const std::vector<std::vector<float>> &audioArrays,
                                                                       const std::vector<std::optional<DecodingOptions>> &decodeOptionsArray,
                                                                       const std::optional<std::vector<std::int64_t>> &seekOffsets = std::nullopt,
                                                                       TranscriptionCallback callback = nullptr);
    // One file; the first result, or none.
    virtual std::shared_ptr<TranscriptionResult> transcribeFirst(const std::string &audioPath,
                                                                 const std::optional<DecodingOptions> &decodeOptions = std::nullopt,
                                                                 TranscriptionCallback callback = nullptr);
    // One file, telling the transcription state callback converting audio,
    // transcribing and finished (only the first when the file cannot be read).
    virtual TranscriptionResults transcribe(const std::string &audioPath, const std::optional<DecodingOptions> &decodeOptions = std::nullopt,
                                            TranscriptionCallback callback = nullptr);
    virtual std::shared_ptr<TranscriptionResult> transcribeFirst(const std::vector<float> &audioArray,
                                                                 const std::optional<DecodingOptions> &decodeOptions = std::nullopt,
                                                                 TranscriptionCallback callback = nullptr);
    // The main entry: one array, cut at silences first when it is longer
    // than a window and the options ask for voice-activity chunking.
    virtual TranscriptionResults transcribe(const std::vector<float> &audioArray, const std::optional<DecodingOptions> &decodeOptions,
                                            TranscriptionCallback callback, SegmentDiscoveryCallback segmentCallback);
    // The main entry's direct road over samples that are read one window at a
    // time, such as a long file decoded piece by piece; never cut at silences.
    virtual TranscriptionResults transcribe(AudioSamples &audio, const std::optional<DecodingOptions> &decodeOptions,
                                            TranscriptionCallback callback, SegmentDiscoveryCallback segmentCallback);

    virtual std::unique_ptr<TranscribeTask> setupTranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress,
                                                                std::shared_ptr<AudioProcessing> audioProcessor,
                                                                std::shared_ptr<AudioEncoding> audioEncoder,
                                                                std::shared_ptr<FeatureExtracting> featureExtractor,
                                                                std::shared_ptr<SegmentSeeking> segmentSeeker,
                                                                std::shared_ptr<TextDecoding> textDecoder,
                                                                std::shared_ptr<const WhisperTokenizer> tokenizer);
    // Loads the models when they are not loaded, then runs one task.
    virtual TranscriptionResults runTranscribeTask(const std::vector<float> &audioArray, const std::optional<DecodingOptions> &decodeOptions,
                                                   TranscriptionCallback callback, SegmentDiscoveryCallback segmentCallback);
    virtual TranscriptionResults runTranscribeTask(AudioSamples &audio, const std::optional<DecodingOptions> &decodeOptions,
                                                   TranscriptionCallback callback, SegmentDiscoveryCallback segmentCallback);

    // Model repositories on the hub; nothing is loaded.
    static ModelSupport recommendedModels();
    static ModelSupport recommendedRemoteModels(const std::string &repo, const RepositoryAccess &access = {},
                                                const std::string &remoteConfigName = "config.json");
    // Never fails: any problem gives the built-in configuration.
    static ModelSupportConfig fetchModelSupportConfig(const std::string &repo, const RepositoryAccess &access = {},
                                                      const std::string &remoteConfigName = "config.json");
    static std::vector<std::string> fetchAvailableModels(const std::string &repo, const std::vector<std::string> &globs,
                                                         const RepositoryAccess &access = {},
                                                         const std::string &remoteConfigName = "config.json");
    // Fetches the one repository folder whose path holds the variant and
    // returns it: download base + "/models/" + repository + "/" + folder.
    // Throws modelsUnavailable when no folder or several match, and the hub
    // client's errors.
    static std::filesystem::path download(const std::string &variant, const RepositoryAccess &access = {},
                                          const std::string &repo = defaultModelRepo,
                                          DownloadProgressCallback progressCallback = nullptr);

private:
    void setModelState(ModelState state);
    // Loads the models unless they are loaded; concurrent callers load once.
    void ensureModelsLoaded();
    void replaceProgressIfFinished();
    void replaceProgress();

    std::atomic<ModelVariant> m_modelVariant{ModelVariant::tiny};
    std::atomic<ModelState> m_modelState{ModelState::unloaded};
    const DownloadSession m_session;
    std::mutex m_loadLock; // serialises the loads that transcriptions start
    mutable std::mutex m_lock; // guards the fields below
    ModelComputeOptions m_modelCompute;
    AudioInputConfig m_audioInputConfig;
    std::shared_ptr<const WhisperTokenizer> m_tokenizer;
    std::shared_ptr<AudioProcessing> m_audioProcessor;
    std::shared_ptr<FeatureExtracting> m_featureExtractor;
    std::shared_ptr<AudioEncoding> m_audioEncoder;
    std::shared_ptr<TextDecoding> m_textDecoder;
    std::shared_ptr<SegmentSeeking> m_segmentSeeker;
    std::shared_ptr<VoiceActivityDetector> m_voiceActivityDetector;
    TranscriptionTimings m_currentTimings;
    std::shared_ptr<Progress> m_progress;
    std::optional<ConfinedFolder> m_modelFolder;
    const std::function<MemoryBudget()> m_memoryBudget;
    SegmentDiscoveryCallback m_segmentDiscoveryCallback;
    ModelStateCallback m_modelStateCallback;
    TranscriptionStateCallback m_transcriptionStateCallback;
};
