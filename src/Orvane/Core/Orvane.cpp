#include "Orvane/Core/Orvane.h"

#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/Audio/VoiceActivityDetector.h"
#include "Orvane/Core/AudioEncoder.h"
#include "Orvane/Core/Constants.h"
#include "Orvane/Core/SpeechModelSet.h"
#include "Orvane/Core/FeatureExtractor.h"
#include "Orvane/Core/OrvanePrograms.h"
#include "Orvane/Core/Text/GreedyTokenSampler.h"
#include "Orvane/Core/TextDecoder.h"
#include "Orvane/Core/TextDecoderContextPrefill.h"
#include "Orvane/Utilities/AbsoluteTime.h"
#include "Orvane/Utilities/ModelUtilities.h"
#include "Orvane/Utilities/ProcessInfo.h"
#include "Orvane/Utilities/TaskCancellation.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Platform/Media/PCMAudioFile.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace fs = std::filesystem;

namespace {

std::string twoDecimals(double seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

std::string describe(bool value)
{
    return value ? "true" : "false";
}

} // namespace

std::string Orvane::deviceName()
{
    return ProcessInfo::hwModel();
}

std::unique_ptr<Orvane> Orvane::create(const OrvaneConfig &config)
{
    auto orvane = std::make_unique<Orvane>(config);
    ModelSetup setup;
    setup.model = config.model;
    setup.downloadBase = config.downloadBase;
    setup.modelRepo = config.modelRepo;
    setup.modelToken = config.modelToken;
    setup.modelFolder = config.modelFolder;
    setup.download = config.download;
    setup.remoteConfigName = Constants::defaultRemoteConfigName;
    setup.endpoint = Constants::defaultRemoteEndpoint();
    orvane->setupModels(setup);

    if (config.prewarm.value_or(false)) {
        Logging::info("Prewarming models...");
        orvane->prewarmModels();
    }
    // Only downloaded models (no folder in the configuration) wait for the first transcription.
    if (config.load.value_or(config.modelFolder.has_value())) {
        Logging::info("Loading models...");
        orvane->loadModels();
    }
    return orvane;
}

Orvane::Orvane(const OrvaneConfig &config)
    : m_session(config.useBackgroundDownloadSession ? DownloadSession::background : DownloadSession::standard),
      m_modelCompute(config.computeOptions.value_or(ModelComputeOptions())),
      m_audioInputConfig(config.audioInputConfig.value_or(AudioInputConfig())),
      m_audioProcessor(config.audioProcessor ? config.audioProcessor : std::make_shared<AudioProcessor>()),
      m_featureExtractor(config.featureExtractor ? config.featureExtractor : std::make_shared<FeatureExtractor>()),
      m_audioEncoder(config.audioEncoder ? config.audioEncoder : std::make_shared<AudioEncoder>()),
      m_textDecoder(config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>()),
      m_segmentSeeker(config.segmentSeeker ? config.segmentSeeker : std::make_shared<SegmentSeeker>()),
      m_voiceActivityDetector(config.voiceActivityDetector), m_progress(std::make_shared<Progress>()),
      m_memoryBudget(config.memoryBudget ? config.memoryBudget : MemoryBudget::current)
{
    if (config.logitsFilters)
        m_textDecoder->setLogitsFilters(config.logitsFilters);
    Logging::shared().setLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);
}

Orvane::~Orvane()
{
    if (const auto processor = audioProcessor())
        processor->stopRecording();
}

ModelVariant Orvane::modelVariant() const { return m_modelVariant.load(); }
ModelState Orvane::modelState() const { return m_modelState.load(); }

#define ORVANE_LOCKED_ACCESSORS(Type, getter, setter, member)                                                                         \
    Type Orvane::getter() const                                                                                                       \
    {                                                                                                                                 \
        std::lock_guard lock(m_lock);                                                                                                 \
        return member;                                                                                                                \
    }                                                                                                                                 \
    void Orvane::setter(Type value)                                                                                                   \
    {                                                                                                                                 \
        std::lock_guard lock(m_lock);                                                                                                 \
        member = std::move(value);                                                                                                    \
    }

ORVANE_LOCKED_ACCESSORS(ModelComputeOptions, modelCompute, setModelCompute, m_modelCompute)
ORVANE_LOCKED_ACCESSORS(AudioInputConfig, audioInputConfig, setAudioInputConfig, m_audioInputConfig)
ORVANE_LOCKED_ACCESSORS(std::shared_ptr<AudioProcessing>, audioProcessor, setAudioProcessor, m_audioProcessor)
ORVANE_LOCKED_ACCESSORS(std::shared_ptr<FeatureExtracting>, featureExtractor, setFeatureExtractor, m_featureExtractor)
ORVANE_LOCKED_ACCESSORS(std::shared_ptr<AudioEncoding>, audioEncoder, setAudioEncoder, m_audioEncoder)
ORVANE_LOCKED_ACCESSORS(std::shared_ptr<TextDecoding>, textDecoder, setTextDecoder, m_textDecoder)
ORVANE_LOCKED_ACCESSORS(std::shared_ptr<SegmentSeeking>, segmentSeeker, setSegmentSeeker, m_segmentSeeker)
ORVANE_LOCKED_ACCESSORS(std::shared_ptr<VoiceActivityDetector>, voiceActivityDetector, setVoiceActivityDetector,
                        m_voiceActivityDetector)
ORVANE_LOCKED_ACCESSORS(std::optional<ConfinedFolder>, openedModelFolder, setModelFolder, m_modelFolder)
ORVANE_LOCKED_ACCESSORS(SegmentDiscoveryCallback, segmentDiscoveryCallback, setSegmentDiscoveryCallback, m_segmentDiscoveryCallback)
ORVANE_LOCKED_ACCESSORS(Orvane::ModelStateCallback, modelStateCallback, setModelStateCallback, m_modelStateCallback)
ORVANE_LOCKED_ACCESSORS(Orvane::TranscriptionStateCallback, transcriptionStateCallback, setTranscriptionStateCallback,
                        m_transcriptionStateCallback)
#undef ORVANE_LOCKED_ACCESSORS

std::optional<fs::path> Orvane::modelFolder() const
{
    std::lock_guard lock(m_lock);
    return m_modelFolder ? std::optional(m_modelFolder->path()) : std::nullopt;
}

void Orvane::setModelFolder(const fs::path &folder)
{
    setModelFolder(ModelFolder::open(folder));
}

std::shared_ptr<const WhisperTokenizer> Orvane::tokenizer() const
{
    std::lock_guard lock(m_lock);
    return m_tokenizer;
}

void Orvane::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer)
{
    std::shared_ptr<TextDecoding> decoder;
    {
        std::lock_guard lock(m_lock);
        m_tokenizer = tokenizer;
        decoder = m_textDecoder;
    }
    decoder->setTokenizer(std::move(tokenizer));
}

TranscriptionTimings Orvane::currentTimings() const
{
    std::lock_guard lock(m_lock);
    return m_currentTimings;
}

std::shared_ptr<Progress> Orvane::progress() const
{
    std::lock_guard lock(m_lock);
    return m_progress;
}

void Orvane::setModelState(ModelState state)
{
    const ModelState old = m_modelState.exchange(state);
    if (const ModelStateCallback callback = modelStateCallback())
        callback(old, state);
}

void Orvane::setupModels(const ModelSetup &setup)
{
    if (setup.modelFolder) {
        setModelFolder(setup.modelFolder);
        return;
    }
    if (!setup.download)
        return;

    const std::string repo = setup.modelRepo.value_or(defaultModelRepo);
    RepositoryAccess access;
    access.downloadBase = setup.downloadBase;
    access.token = setup.modelToken;
    access.endpoint = setup.endpoint;
    try {
        const std::string variant = setup.model
            ? *setup.model
            : fetchModelSupportConfig(repo, access, setup.remoteConfigName).modelSupport(deviceName()).defaultModel;
        access.session = m_session;
        setModelFolder(download(variant, access, repo));
    } catch (const std::exception &error) {
        const auto *whisper = dynamic_cast<const WhisperError *>(&error);
        const std::string description = whisper ? whisper->errorDescription() : std::string(error.what());
        throw WhisperError(WhisperError::Kind::modelsUnavailable,
                           "Model not found. Please check the model or repo name and try again.\nError: " + description);
    }
}

void Orvane::prewarmModels()
{
    loadModels(PrewarmMode::prewarm);
}

void Orvane::loadModels(PrewarmMode mode)
{
    const bool prewarm = mode == PrewarmMode::prewarm;
    setModelState(prewarm ? ModelState::prewarming : ModelState::loading);
    const double start = currentAbsoluteTime();

    const std::optional<ConfinedFolder> opened = openedModelFolder();
    if (!opened)
        throw WhisperError(WhisperError::Kind::modelsUnavailable, "Model folder is not set.");
    const fs::path &folder = opened->path();
    Logging::debug("Loading models from " + folder.string() + " with prewarmMode: " + describe(prewarm));

    // The folder was opened once, and every compiled model is reached from
    // it without following a link.
    for (const char *name : {"MelSpectrogram", "AudioEncoder", "TextDecoder"}) {
        if (!ModelUtilities::modelPlace(*opened, name))
            throw WhisperError(WhisperError::Kind::modelsUnavailable,
                               "Model file not found at " + ModelUtilities::detectModelURL(folder, name).string());
    }
    const std::vector<ModelSet::Place> places = SpeechModelSet::places(*opened);

    // The whole model is checked before a byte of its weights is read: its
    // folders agree with each other and it fits in the memory the process
    // can have (MLModelError, of kind tooLarge when memory is why). Each
    // model is then loaded from the files that were weighed.
    const bool loadsFolders = dynamic_cast<WhisperMLModel *>(featureExtractor().get()) ||
                              dynamic_cast<WhisperMLModel *>(textDecoder().get()) ||
                              dynamic_cast<WhisperMLModel *>(audioEncoder().get());
    ModelSet::Inspections weighed;
    if (loadsFolders)
        weighed = SpeechModelSet::check(*opened, places, m_memoryBudget());
    const auto weighedOf = [&](const char *program) -> ModelFolder::Inspection {
        if (const auto found = weighed.find(program); found != weighed.end())
            return found->second;
        // Nothing was weighed (no stage loads a model of its own): inspected alone.
        const auto place = std::find_if(places.begin(), places.end(), [&](const ModelSet::Place &each) { return each.program == program; });
        if (place == places.end())
            throw WhisperError(WhisperError::Kind::modelsUnavailable,
                               "Model file not found at " + ModelUtilities::detectModelURL(folder, program).string());
        OrvanePrograms::install();
        return ModelFolder::inspect(place->folder, std::string(program));
    };

    const ModelComputeOptions compute = modelCompute();
    if (auto *extractor = dynamic_cast<WhisperMLModel *>(featureExtractor().get())) {
        Logging::debug("Loading feature extractor");
        extractor->loadModel(weighedOf("MelSpectrogram"), compute.melCompute, mode);
        Logging::debug("Loaded feature extractor");
    }

    const std::shared_ptr<TextDecoding> decoder = textDecoder();
    const bool hasPrefill = std::any_of(places.begin(), places.end(),
                                        [](const ModelSet::Place &place) { return place.program == "TextDecoderContextPrefill"; });
    if (hasPrefill) {
        Logging::debug("Loading text decoder prefill data");
        auto prefill = std::make_shared<TextDecoderContextPrefill>();
        prefill->loadModel(weighedOf("TextDecoderContextPrefill"), compute.prefillCompute, mode);
        decoder->setPrefillData(prefill);
        Logging::debug("Loaded text decoder prefill data");
    }

    if (auto *decoderModel = dynamic_cast<WhisperMLModel *>(decoder.get())) {
        Logging::debug("Loading text decoder");
        const double decoderStart = currentAbsoluteTime();
        decoderModel->loadModel(weighedOf("TextDecoder"), compute.textDecoderCompute, mode);
        const double elapsed = currentAbsoluteTime() - decoderStart;
        {
            std::lock_guard lock(m_lock);
            (prewarm ? m_currentTimings.decoderSpecializationTime : m_currentTimings.decoderLoadTime) = elapsed;
        }
        Logging::debug("Loaded text decoder in " + twoDecimals(elapsed) + "s");
    }

    if (auto *encoderModel = dynamic_cast<WhisperMLModel *>(audioEncoder().get())) {
        Logging::debug("Loading audio encoder");
        const double encoderStart = currentAbsoluteTime();
        encoderModel->loadModel(weighedOf("AudioEncoder"), compute.audioEncoderCompute, mode);
        const double elapsed = currentAbsoluteTime() - encoderStart;
        {
            std::lock_guard lock(m_lock);
            (prewarm ? m_currentTimings.encoderSpecializationTime : m_currentTimings.encoderLoadTime) = elapsed;
        }
        Logging::debug("Loaded audio encoder in " + twoDecimals(elapsed) + "s");
    }

    if (prewarm) {
        {
            std::lock_guard lock(m_lock);
            m_currentTimings.prewarmLoadTime = currentAbsoluteTime() - start;
        }
        setModelState(ModelState::prewarmed);
        return;
    }

    loadTokenizerIfNeeded();
    double loading = 0;
    {
        std::lock_guard lock(m_lock);
        m_currentTimings.modelLoading = currentAbsoluteTime() - start + m_currentTimings.prewarmLoadTime;
        loading = m_currentTimings.modelLoading;
    }
    setModelState(ModelState::loaded);
    Logging::info("Loaded models for whisper size: " + description(modelVariant()) + " in " + twoDecimals(loading) + "s");
}

void Orvane::loadTokenizerIfNeeded()
{
    if (tokenizer()) {
        Logging::debug("Tokenizer already exists on Orvane, skipping load");
        return;
    }
    const std::shared_ptr<TextDecoding> decoder = textDecoder();
    const std::optional<std::int64_t> logitsDim = decoder->logitsSize();
    const std::optional<std::int64_t> encoderDim = audioEncoder()->embedSize();
    if (!logitsDim || !encoderDim)
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");

    decoder->setIsModelMultilingual(*logitsDim != 51864);
    const ModelVariant variant = ModelUtilities::detectVariant(*logitsDim, *encoderDim);
    m_modelVariant = variant;
    Logging::debug("Loading tokenizer for " + description(variant));
    const double start = currentAbsoluteTime();

    // Only through the opened model folder: found, fetched and read there.
    const std::optional<ConfinedFolder> folder = openedModelFolder();
    if (!folder)
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    std::shared_ptr<WhisperTokenizer> loaded = ModelUtilities::loadTokenizer(variant, *folder, *logitsDim, m_session);
    // A fetched tokenizer is held to the decoder as the folder's own is.
    if (const std::optional<std::string> outside = SpeechModelSet::tokensOutside(*loaded, *logitsDim))
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable,
                           "The model at " + folder->path().string() + " cannot be loaded: " + *outside);
    const double elapsed = currentAbsoluteTime() - start;
    {
        std::lock_guard lock(m_lock);
        m_currentTimings.tokenizerLoadTime = elapsed;
    }
    setTokenizer(std::move(loaded));
    Logging::debug("Loaded tokenizer in " + twoDecimals(elapsed) + "s");
}

void Orvane::unloadModels()
{
    setModelState(ModelState::unloading);
    if (auto *model = dynamic_cast<WhisperMLModel *>(featureExtractor().get()))
        model->unloadModel();
    if (auto *model = dynamic_cast<WhisperMLModel *>(audioEncoder().get()))
        model->unloadModel();
    if (auto *model = dynamic_cast<WhisperMLModel *>(textDecoder().get()))
        model->unloadModel();
    setModelState(ModelState::unloaded);
    Logging::info("Unloaded all models");
}

void Orvane::clearState()
{
    audioProcessor()->stopRecording();
    std::lock_guard lock(m_lock);
    m_currentTimings = TranscriptionTimings();
}

void Orvane::loggingCallback(Logging::Callback callback)
{
    Logging::shared().setLoggingCallback(std::move(callback));
}

void Orvane::ensureModelsLoaded()
{
    std::lock_guard lock(m_loadLock);
    if (modelState() != ModelState::loaded)
        loadModels(PrewarmMode::keep);
}

void Orvane::replaceProgress()
{
    std::lock_guard lock(m_lock);
    m_progress = std::make_shared<Progress>();
}

void Orvane::replaceProgressIfFinished()
{
    std::lock_guard lock(m_lock);
    if (m_progress->isFinished())
        m_progress = std::make_shared<Progress>();
}

std::unique_ptr<TranscribeTask> Orvane::setupTranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress,
                                                            std::shared_ptr<AudioProcessing> audioProcessor,
                                                            std::shared_ptr<AudioEncoding> audioEncoder,
                                                            std::shared_ptr<FeatureExtracting> featureExtractor,
                                                            std::shared_ptr<SegmentSeeking> segmentSeeker,
                                                            std::shared_ptr<TextDecoding> textDecoder,
                                                            std::shared_ptr<const WhisperTokenizer> tokenizer)
{
    return std::make_unique<TranscribeTask>(currentTimings, std::move(progress), std::move(audioProcessor), std::move(audioEncoder),
                                            std::move(featureExtractor), std::move(segmentSeeker), std::move(textDecoder),
                                            std::move(tokenizer));
}

TranscriptionResults Orvane::runTranscribeTask(const std::vector<float> &audioArray, const std::optional<DecodingOptions> &decodeOptions,
                                               TranscriptionCallback callback, SegmentDiscoveryCallback segmentCallback)
{
    AudioSamples::Array audio(audioArray);
    return runTranscribeTask(audio, decodeOptions, std::move(callback), std::move(segmentCallback));
}

TranscriptionResults Orvane::runTranscribeTask(AudioSamples &audio, const std::optional<DecodingOptions> &decodeOptions,
                                               TranscriptionCallback callback, SegmentDiscoveryCallback segmentCallback)
{
    if (modelState() != ModelState::loaded)
        ensureModelsLoaded();
    const std::shared_ptr<const WhisperTokenizer> currentTokenizer = tokenizer();
    if (!currentTokenizer)
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    if (TaskCancellation::isCancelled()) {
        replaceProgress();
        throw CancellationError();
    }

    auto child = std::make_shared<Progress>();
    {
        const std::shared_ptr<Progress> parent = progress();
        parent->setTotalUnitCount(std::max<std::int64_t>(parent->totalUnitCount(), 1));
        parent->addChild(child, 1);
    }
    const std::unique_ptr<TranscribeTask> task =
        setupTranscribeTask(currentTimings(), child, audioProcessor(), audioEncoder(), featureExtractor(), segmentSeeker(),
                            textDecoder(), currentTokenizer);
    task->segmentDiscoveryCallback = std::move(segmentCallback);

    try {
        auto result = std::make_shared<TranscriptionResult>(task->run(audio, decodeOptions, std::move(callback)));
        if (decodeOptions && decodeOptions->verbose)
            result->logTimings();
        replaceProgressIfFinished();
        return {result};
    } catch (const CancellationError &) {
        replaceProgress();
        throw;
    }
}

DetectedLanguage Orvane::detectLanguage(const std::string &audioPath)
{
    AudioProcessor::requireExistingPath(audioPath);
    PCMAudioFile file(audioPath);
    // The whole stretch is read at once.
    const auto frames = std::min<std::int64_t>(file.length(), std::int64_t(30.0 * file.processingFormat().sampleRate) + 1);
    const PCMBuffer buffer = AudioProcessor::loadAudio(file, AudioInputConfig::ChannelMode::sumChannels(), 0.0, 30.0,
                                                       std::uint32_t(std::max<std::int64_t>(frames, 1)));
    return detectLangauge(AudioProcessor::convertBufferToArray(buffer, 1024));
}

DetectedLanguage Orvane::detectLangauge(const std::vector<float> &audioArray)
{
    if (modelState() != ModelState::loaded)
        ensureModelsLoaded();
    const std::shared_ptr<TextDecoding> decoder = textDecoder();
    if (!decoder->isModelMultilingual())
        throw WhisperError(WhisperError::Kind::decodingFailed, "Language detection not supported for this model");
    const std::shared_ptr<const WhisperTokenizer> currentTokenizer = tokenizer();
    if (!currentTokenizer)
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");

    DecodingOptions options;
    options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
    const std::shared_ptr<DecodingInputsType> inputs =
        decoder->prepareDecoderInputs({currentTokenizer->specialTokens().startOfTranscriptToken});

    const std::shared_ptr<FeatureExtracting> extractor = featureExtractor();
    const std::int64_t windowSamples = extractor->windowSamples().value_or(Constants::defaultWindowSamples);
    const std::optional<MLMultiArray> window = audioProcessor()->padOrTrim(audioArray, 0, windowSamples);
    if (!window)
        throw WhisperError(WhisperError::Kind::transcriptionFailed, "Audio samples are nil");
    const std::optional<FeatureExtractorOutputType> features = extractor->logMelSpectrogram(AudioProcessorOutputType(*window));
    if (!features)
        throw WhisperError(WhisperError::Kind::transcriptionFailed, "Mel output is nil");
    const std::optional<AudioEncoderOutputType> encoded = audioEncoder()->encodeFeatures(*features);
    if (!encoded)
        throw WhisperError(WhisperError::Kind::transcriptionFailed, "Encoder output is nil");

    GreedyTokenSampler sampler(Float16(0.0f), currentTokenizer->specialTokens().endToken, options);
    DecodingResult result;
    try {
        result = decoder->detectLanguage(*encoded, *inputs, sampler, options, Float16(0.0f));
    } catch (const CancellationError &) {
        throw;
    } catch (const std::exception &) {
        throw WhisperError(WhisperError::Kind::decodingFailed, "Language detection failed");
    }
    return DetectedLanguage{result.language, result.languageProbs};
}
