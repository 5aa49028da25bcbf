#include "Orvane/Core/TranscribeTask.h"

#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/Constants.h"
#include "Orvane/Core/StageInterval.h"
#include "Orvane/Core/Text/GreedyTokenSampler.h"
#include "Orvane/Utilities/AbsoluteTime.h"
#include "Orvane/Utilities/Logging.h"
#include "Orvane/Utilities/TaskCancellation.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Platform/Core/DateFormatting.h"
#include "Platform/ML/NumberText.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t sampleRate = 16000;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string formatted(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

float secondsOf(std::int64_t sample)
{
    return static_cast<float>(sample) / static_cast<float>(sampleRate);
}

std::string promptDescription(const std::vector<std::int64_t> &prompt, const WhisperTokenizer &tokenizer)
{
    std::string text = "[";
    for (std::size_t i = 0; i < prompt.size(); ++i)
        text += (i ? ", \"" : "\"") + tokenizer.convertIdToToken(prompt[i]).value_or("") + "\"";
    return text + "]";
}

[[noreturn]] void refuse(const std::string &message)
{
    throw WhisperError(WhisperError::Kind::transcriptionFailed, message);
}

// Options that cannot be turned into sample counts or token indexes stop the
// run before any window.
void validate(const DecodingOptions &options)
{
    if (!std::isfinite(options.windowClipTime))
        refuse("Invalid decoding option windowClipTime: not a finite number");
    if (options.maxInitialTimestamp && !std::isfinite(*options.maxInitialTimestamp))
        refuse("Invalid decoding option maxInitialTimestamp: not a finite number");
    if (options.temperatureFallbackCount < 0)
        refuse("Invalid decoding option temperatureFallbackCount: negative");
    for (float seconds : options.clipTimestamps)
        if (!std::isfinite(seconds) || std::fabs(seconds) * float(sampleRate) > 9.0e18f)
            refuse("Invalid decoding option clipTimestamps: not a finite number of seconds");
}

// The integer part of seconds × 16000 in single precision, held inside the
// 64-bit range.
std::int64_t samplesOf(float seconds)
{
    const float samples = seconds * float(sampleRate);
    if (!(samples < 9.0e18f))
        return std::numeric_limits<std::int64_t>::max() / 2;
    if (!(samples > -9.0e18f))
        return std::numeric_limits<std::int64_t>::min() / 2;
    return static_cast<std::int64_t>(samples);
}

void addAttemptTimings(TranscriptionTimings &timings, const TranscriptionTimings &attempt)
{
    timings.firstTokenTime = std::min(timings.firstTokenTime, attempt.firstTokenTime);
    timings.decodingPredictions += attempt.decodingPredictions;
    timings.decodingFiltering += attempt.decodingFiltering;
    timings.decodingSampling += attempt.decodingSampling;
    timings.decodingKvCaching += attempt.decodingKvCaching;
    timings.decodingNonPrediction += attempt.decodingNonPrediction;
    timings.totalDecodingLoops += attempt.totalDecodingLoops;
    timings.totalKVUpdateRuns += attempt.totalKVUpdateRuns;
}

} // namespace

// The two counters the progress relay reads, published together.
struct TranscribeTask::WindowCounters
{
    std::mutex lock; // guards the fields below
    double totalDecodingWindows = 0;
    double totalDecodingFallbacks = 0;

    std::int64_t windowId()
    {
        std::lock_guard guard(lock);
        return static_cast<std::int64_t>(totalDecodingWindows - totalDecodingFallbacks);
    }
};

struct TranscribeTask::RunState
{
    DecodingOptions options;
    std::int64_t maxTokenContext = Constants::maxTokenContext;
    std::shared_ptr<DecodingInputsType> decoderInputs;
    std::int64_t prefilledIndex = 0;
    std::optional<std::string> detectedLanguage;
    std::int64_t fallbackIndex = 0;
    // Where the window being decoded starts, in samples.
    std::int64_t windowSeek = 0;
};

TranscribeTask::TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress,
                               std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
                               std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
                               std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer)
    : tokenizer(std::move(tokenizer))
    , m_timings(currentTimings)
    , m_progress(progress ? std::move(progress) : std::make_shared<Progress>())
    , m_audioEncoder(std::move(audioEncoder))
    , m_featureExtractor(std::move(featureExtractor))
    , m_segmentSeeker(std::move(segmentSeeker))
    , m_textDecoder(std::move(textDecoder))
    , m_audioProcessor(audioProcessor ? std::move(audioProcessor) : std::make_shared<AudioProcessor>())
    , m_counters(std::make_shared<WindowCounters>())
{
    publishCounters();
}

TranscribeTask::~TranscribeTask() = default;

void TranscribeTask::windowPreprocess(const AudioProcessorOutputType &, std::int64_t, std::int64_t) {}

std::vector<TranscriptionSegment> TranscribeTask::windowPostProcess(std::int64_t, std::int64_t,
                                                                    std::vector<TranscriptionSegment> originalSegments)
{
    return originalSegments;
}

void TranscribeTask::publishCounters()
{
    std::lock_guard guard(m_counters->lock);
    m_counters->totalDecodingWindows = m_timings.totalDecodingWindows;
    m_counters->totalDecodingFallbacks = m_timings.totalDecodingFallbacks;
}

void TranscribeTask::resetDecoderInputs(RunState &state) const
{
    state.decoderInputs->reset(state.prefilledIndex, state.maxTokenContext);
}

TranscriptionResult TranscribeTask::run(const std::vector<float> &audioArray, const std::optional<DecodingOptions> &decodeOptions,
                                        TranscriptionCallback callback)
{
    AudioSamples::Array audio(audioArray);
    return run(audio, decodeOptions, std::move(callback));
}

TranscriptionResult TranscribeTask::run(AudioSamples &audio, const std::optional<DecodingOptions> &decodeOptions,
                                        TranscriptionCallback callback)
{
    const StageInterval interval("TranscribeAudio", Logging::TranscribeTask::signposter());
    if (!tokenizer)
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    const WhisperTokenizer &tokens = *tokenizer;
    const SpecialTokens &special = tokens.specialTokens();

    m_timings.pipelineStart = std::min(m_timings.pipelineStart, currentAbsoluteTime());
    Logging::debug("Starting pipeline at: " + DateFormatting::utcDescription(std::chrono::system_clock::now()));

    RunState state;
    state.options = decodeOptions.value_or(DecodingOptions());
    state.options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
    const DecodingOptions &options = state.options;
    validate(options);
    state.maxTokenContext = decodeOptions ? decodeOptions->sampleLength : Constants::maxTokenContext;

    const std::int64_t sampleCount = audio.count();
    const double clipStart = decodeOptions && !decodeOptions->clipTimestamps.empty() ? decodeOptions->clipTimestamps.front() : 0.0;
    m_timings.inputAudioSeconds = static_cast<double>(sampleCount) / double(sampleRate) - clipStart;

    const auto initStart = Clock::now();
    state.decoderInputs = m_textDecoder->prepareDecoderInputs({special.startOfTranscriptToken});
    m_timings.decodingInit = since(initStart);
    Logging::debug("Decoder init time: " + NumberText::describe(m_timings.decodingInit));

    const auto prefillStart = Clock::now();
    if (options.usePrefillPrompt)
        state.decoderInputs = m_textDecoder->prefillDecoderInputs(state.decoderInputs, options);
    state.prefilledIndex = static_cast<std::int64_t>(state.decoderInputs->cacheLength().value(0));
    m_timings.prefill = since(prefillStart);
    Logging::debug("Prefill time: " + NumberText::describe(m_timings.prefill));
    Logging::debug("Prefill prompt: " + promptDescription(state.decoderInputs->initialPrompt(), tokens));

    state.fallbackIndex = 0;
    const auto clips = options.prepareSeekClips(sampleCount);
    std::string clipText = "[";
    std::int64_t total = 0;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        clipText += (i ? ", (" : "(") + std::to_string(clips[i].first) + ", " + std::to_string(clips[i].second) + ")";
        total += std::max<std::int64_t>(clips[i].second - clips[i].first, 0);
    }
    Logging::debug("Decoding seek clips: " + clipText + "]");
    m_progress->setTotalUnitCount(total);

    std::vector<TranscriptionSegment> allSegments;
    std::vector<std::int64_t> allTokens;
    const auto loopStart = Clock::now();
    const std::int64_t windowClipLength = clips.empty() ? 0 : samplesOf(options.windowClipTime);

    for (const auto &[clipBegin, clipEnd] : clips) {
        // A clip cannot start before the audio; one that starts at or
        // beyond its last sample holds nothing to decode.
        std::int64_t seek = std::max<std::int64_t>(clipBegin, 0);
        if (seek >= sampleCount)
            continue;
        const std::int64_t completedAtClipStart = m_progress->completedUnitCount();
        const std::int64_t windowSamples = m_featureExtractor->windowSamples().value_or(Constants::defaultWindowSamples);
        const std::int64_t clipLimit = clipEnd - windowClipLength;

        while (seek < clipLimit && seek < sampleCount) {
            const std::int64_t windowSize = std::min({clipEnd - seek, sampleCount - seek, windowSamples});
            Logging::debug("Decoding Seek: " + std::to_string(seek) + " (" + formatted("%.2f", secondsOf(seek)) + "s)");
            Logging::debug("Decoding Window Size: " + std::to_string(windowSize) + " ("
                           + formatted("%.2f", secondsOf(seek + windowSize) - secondsOf(seek)) + "s)");

            const auto processingStart = Clock::now();
            const std::optional<MLMultiArray> windowInput = m_audioProcessor->padOrTrim(audio.read(seek, windowSize), 0, windowSamples);
            if (!windowInput)
                throw WhisperError(WhisperError::Kind::transcriptionFailed, "Audio samples are nil");
            const AudioProcessorOutputType audioInput(*windowInput);
            windowPreprocess(audioInput, seek, windowSize);
            m_timings.audioProcessing += since(processingStart);
            m_timings.totalAudioProcessingRuns += 1;
            TaskCancellation::checkCancellation();

            const auto melStart = Clock::now();
            const std::optional<FeatureExtractorOutputType> features = m_featureExtractor->logMelSpectrogram(audioInput);
            if (!features)
                throw WhisperError(WhisperError::Kind::transcriptionFailed, "Mel output is nil");
            m_timings.logmels += since(melStart);
            m_timings.totalLogmelRuns += 1;
            TaskCancellation::checkCancellation();

            const auto encodingStart = Clock::now();
            const std::optional<AudioEncoderOutputType> encoded = m_audioEncoder->encodeFeatures(*features);
            if (!encoded)
                throw WhisperError(WhisperError::Kind::transcriptionFailed, "Encoder output is nil");
            m_timings.encoding += since(encodingStart);
            m_timings.totalEncodingRuns += 1;
            Logging::info("Decoding " + formatted("%.2f", secondsOf(seek)) + "s - " + formatted("%.2f", secondsOf(seek + windowSize)) + "s");

            // The relay holds the counters weakly, so a progress callback
            // that runs after the task is gone answers nothing.
            const std::weak_ptr<WindowCounters> counters = m_counters;
            const TranscriptionCallback relay = [counters, callback](const TranscriptionProgress &progress) -> std::optional<bool> {
                const std::shared_ptr<WindowCounters> live = counters.lock();
                if (!live || !callback)
                    return std::nullopt;
                TranscriptionProgress copy = progress;
                copy.windowId = live->windowId();
                return callback(copy);
            };
            TaskCancellation::checkCancellation();

            state.windowSeek = seek;
            const DecodingResult result = decodeWithFallback(state, *encoded, relay);

            const auto windowingStart = Clock::now();
            auto [seekPoint, segments] = m_segmentSeeker->findSeekPointAndSegments(
                result, options, static_cast<std::int64_t>(allSegments.size()), seek, windowSize, sampleRate,
                special.timeTokenBegin, special.specialTokenBegin, tokens);
            std::int64_t newSeek = std::max(seek, seekPoint);

            if (options.wordTimestamps && result.cache && result.cache->alignmentWeights) {
                const auto wordStart = Clock::now();
                std::vector<TranscriptionSegment> timed = m_segmentSeeker->addWordTimestamps(
                    segments.value_or(std::vector<TranscriptionSegment>()), *result.cache->alignmentWeights, tokens, seek,
                    Constants::defaultPrependPunctuations, Constants::defaultAppendPunctuations,
                    static_cast<float>(static_cast<double>(seek) / double(sampleRate)));
                m_timings.decodingWordTimestamps += since(wordStart);
                m_timings.totalTimestampAlignmentRuns += 1;
                std::vector<TranscriptionSegment> kept;
                std::copy_if(timed.begin(), timed.end(), std::back_inserter(kept),
                             [](const TranscriptionSegment &segment) { return segment.start < segment.end; });
                if (!kept.empty()) {
                    const float lastEnd = kept.back().end * float(sampleRate);
                    if (std::isfinite(lastEnd))
                        newSeek = std::max(newSeek, samplesOf(kept.back().end));
                }
                if (options.verbose) {
                    Logging::debug("Word timestamps:");
                    for (const TranscriptionSegment &segment : kept)
                        for (const WordTiming &word : segment.words.value_or(std::vector<WordTiming>()))
                            Logging::debug("[" + formatted("%.3g", word.start) + " -> " + formatted("%.3g", word.end)
                                           + "] prob: " + NumberText::describe(word.probability) + ", word: " + word.word);
                }
                segments = std::move(kept);
            }

            if (options.maxWindowSeek)
                newSeek = std::min(newSeek, seek + *options.maxWindowSeek);
            // A seek point that does not move on would decode the same
            // window for ever: the window is passed over instead.
            if (newSeek <= seek)
                newSeek = seek + windowSize;

            if (segments) {
                std::vector<TranscriptionSegment> windowSegments = windowPostProcess(seek, windowSize, std::move(*segments));
                if (options.verbose) {
                    Logging::debug("Segments for window:");
                    for (const TranscriptionSegment &segment : windowSegments)
                        Logging::debug("[" + formatted("%.2f", segment.start) + " --> " + formatted("%.2f", segment.end) + "] " + segment.text);
                }
                if (segmentDiscoveryCallback)
                    segmentDiscoveryCallback(windowSegments);
                for (TranscriptionSegment &segment : windowSegments) {
                    allTokens.insert(allTokens.end(), segment.tokens.begin(), segment.tokens.end());
                    allSegments.push_back(std::move(segment));
                }
                m_timings.decodingWindowing += since(windowingStart);
                m_timings.totalDecodingWindows += 1;
                publishCounters();
                m_progress->setCompletedUnitCount(std::min(clipEnd, newSeek) - clipBegin + completedAtClipStart);
            }
            // Every window leaves the inputs as the prefill left them, also
            // one that kept nothing, so the next one starts clean.
            resetDecoderInputs(state);
            seek = newSeek;
        }
    }

    m_progress->setCompletedUnitCount(m_progress->totalUnitCount());
    m_timings.decodingLoop = since(loopStart);
    m_timings.fullPipeline = currentAbsoluteTime() - m_timings.pipelineStart;
    return finalizeTranscriptionResult(allTokens, std::move(allSegments), state.detectedLanguage, m_timings);
}

DecodingResult TranscribeTask::decodeWithFallback(RunState &state, const AudioEncoderOutputType &encoderSegment,
                                                  const TranscriptionCallback &relay)
{
    const StageInterval interval("Decode", Logging::TranscribeTask::signposter());
    const DecodingOptions &options = state.options;
    const WhisperTokenizer &tokens = *tokenizer;

    // Half precision throughout, like the sampler's own temperature.
    std::vector<Float16> temperatures;
    const Float16 base(options.temperature);
    const Float16 increment(options.temperatureIncrementOnFallback);
    for (std::int64_t i = 0; i <= options.temperatureFallbackCount; ++i) {
        const Float16 step(Float16(static_cast<float>(i)).toFloat() * increment.toFloat());
        temperatures.emplace_back(base.toFloat() + step.toFloat());
    }
    std::string list = "[";
    for (std::size_t i = 0; i < temperatures.size(); ++i)
        list += (i ? ", " : "") + temperatures[i].description();
    Logging::debug("Decoding with temperatures " + list + "]");

    std::optional<DecodingResult> result;
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
        const Float16 temperature = temperatures[i];
        Logging::info("Decoding Temperature: " + temperature.description());
        const auto attemptStart = Clock::now();
        // A fallback samples; its draws depend on the window and the attempt
        // alone, so that the same audio gives the same tokens in every run.
        GreedyTokenSampler sampler(temperature, tokens.specialTokens().endToken, options,
                                   GreedyTokenSampler::seededRandom(std::uint64_t(state.windowSeek), i));
        DecodingOptions attemptOptions = options;

        if (m_textDecoder->isModelMultilingual() && !options.language && options.detectLanguage) {
            std::optional<DecodingResult> detection;
            try {
                detection = m_textDecoder->detectLanguage(encoderSegment, *state.decoderInputs, sampler, options, temperature);
                state.detectedLanguage = detection->language;
                attemptOptions.language = detection->language;
            } catch (const std::exception &) {
                // Decoding goes on without a language.
                attemptOptions.language.reset();
                state.detectedLanguage.reset();
            }
            if (options.usePrefillPrompt)
                state.decoderInputs = m_textDecoder->prefillDecoderInputs(state.decoderInputs, attemptOptions);
            Logging::debug("Prefill prompt updated to: " + promptDescription(state.decoderInputs->initialPrompt(), tokens));
            if (detection && detection->timings) {
                m_timings.decodingPredictions += detection->timings->decodingPredictions;
                m_timings.decodingSampling += detection->timings->decodingSampling;
            }
        }

        DecodingResult attempt = m_textDecoder->decodeText(encoderSegment, *state.decoderInputs, sampler, attemptOptions, relay);
        if (!state.detectedLanguage)
            state.detectedLanguage = attempt.language;
        if (attempt.timings)
            addAttemptTimings(m_timings, *attempt.timings);
        const bool fallback = attempt.fallback && attempt.fallback->needsFallback;
        const std::string reason = attempt.fallback ? attempt.fallback->fallbackReason : std::string();
        result = std::move(attempt);
        if (!fallback)
            break;
        state.fallbackIndex = static_cast<std::int64_t>(i);
        m_timings.decodingFallback += since(attemptStart);
        m_timings.totalDecodingFallbacks = static_cast<double>(state.fallbackIndex);
        publishCounters();
        resetDecoderInputs(state);
        Logging::info("Fallback #" + std::to_string(i + 1) + " (" + reason + ")");
    }
    if (!result)
        throw WhisperError(WhisperError::Kind::decodingFailed, "Decoding failed");
    return std::move(*result);
}

TranscriptionResult TranscribeTask::finalizeTranscriptionResult(const std::vector<std::int64_t> &tokens,
                                                                std::vector<TranscriptionSegment> segments,
                                                                const std::optional<std::string> &language,
                                                                const TranscriptionTimings &timings) const
{
    const std::int64_t specialBegin = tokenizer->specialTokens().specialTokenBegin;
    std::vector<std::int64_t> plain;
    std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(plain), [specialBegin](std::int64_t t) { return t < specialBegin; });
    std::string text = tokenizer->decode(plain);
    const std::size_t begin = text.find_first_not_of(" \t");
    text = begin == std::string::npos ? std::string() : text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
    return TranscriptionResult(std::move(text), std::move(segments), language.value_or(Constants::defaultLanguageCode), timings,
                               std::nullopt);
}
