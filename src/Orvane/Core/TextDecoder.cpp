#include "Orvane/Core/TextDecoder.h"

#include "Orvane/Core/Constants.h"
#include "Orvane/Core/DecodingInputs.h"
#include "Orvane/Core/Text/GreedyTokenSampler.h"
#include "Orvane/Core/Text/LogitsFilters.h"
#include "Orvane/Core/TextDecoderInput.h"
#include "Orvane/Utilities/AbsoluteTime.h"
#include "Orvane/Utilities/BackgroundExecutor.h"
#include "Orvane/Utilities/Logging.h"
// After the logger: Qt's headers define "emit", a name the logger uses.
#include "Orvane/Utilities/EarlyStopActor.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Orvane/Utilities/ModelUtilities.h"
#include "Orvane/Utilities/TaskCancellation.h"
#include "Orvane/Utilities/TextUtilities.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Platform/Core/DateFormatting.h"
#include "Platform/ML/MLRuntime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool debugLogging()
{
    const Logging::LogLevel level = Logging::shared().logLevel();
    return level == Logging::LogLevel::debug;
}

std::string trimmedSpecialCharacters(const std::string &text)
{
    const std::string characters = Constants::specialTokenCharacters;
    const std::size_t begin = text.find_first_not_of(characters);
    if (begin == std::string::npos)
        return {};
    const std::size_t end = text.find_last_not_of(characters);
    return text.substr(begin, end - begin + 1);
}

std::optional<MLMultiArray> outputArray(const MLFeatureProvider &output, const char *name)
{
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : std::nullopt;
}

std::string tokenText(const WhisperTokenizer &tokenizer, std::int64_t token)
{
    return tokenizer.decode({token});
}

float average(const std::vector<float> &values)
{
    float sum = 0;
    for (float value : values)
        sum += value;
    return sum / float(values.size());
}

std::string formatted(const char *format, double a, double b)
{
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

TranscriptionTimings emptyTimings()
{
    return TranscriptionTimings();
}

// The stop check after a step: the window's stop flag, if a callback set it.
constexpr std::int64_t maxWorkingTokens = Constants::maxTokenContext - 1;

} // namespace

TextDecoder::TextDecoder(ReportExecutor reportExecutor)
    : m_earlyStopActor(std::make_shared<EarlyStopActor>()),
      m_reportExecutor(reportExecutor ? std::move(reportExecutor)
                                      : ReportExecutor([](std::function<void()> report) {
                                            BackgroundExecutor::lowPriority().run(std::move(report));
                                        }))
{
}

std::shared_ptr<const WhisperTokenizer> TextDecoder::tokenizer() const
{
    std::lock_guard guard(m_lock);
    return m_tokenizer;
}

void TextDecoder::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer)
{
    std::lock_guard guard(m_lock);
    m_tokenizer = std::move(tokenizer);
}

std::shared_ptr<WhisperMLModel> TextDecoder::prefillData() const
{
    std::lock_guard guard(m_lock);
    return m_prefillData;
}

void TextDecoder::setPrefillData(std::shared_ptr<WhisperMLModel> prefillData)
{
    std::lock_guard guard(m_lock);
    m_prefillData = std::move(prefillData);
}

bool TextDecoder::isModelMultilingual() const
{
    std::lock_guard guard(m_lock);
    return m_isModelMultilingual;
}

void TextDecoder::setIsModelMultilingual(bool multilingual)
{
    std::lock_guard guard(m_lock);
    m_isModelMultilingual = multilingual;
}

std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> TextDecoder::logitsFilters() const
{
    std::lock_guard guard(m_lock);
    return m_logitsFilters;
}

void TextDecoder::setLogitsFilters(std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> filters)
{
    std::lock_guard guard(m_lock);
    m_logitsFilters = std::move(filters);
}

bool TextDecoder::supportsWordTimestamps() const
{
    return ModelUtilities::getModelOutputDimention(model().get(), "alignment_heads_weights", 0).has_value();
}

std::optional<std::int64_t> TextDecoder::logitsSize() const
{
    return ModelUtilities::getModelOutputDimention(model().get(), "logits", 2);
}

std::optional<std::int64_t> TextDecoder::kvCacheEmbedDim() const
{
    return ModelUtilities::getModelInputDimention(model().get(), "key_cache", 1);
}

std::optional<std::int64_t> TextDecoder::kvCacheMaxSequenceLength() const
{
    return ModelUtilities::getModelInputDimention(model().get(), "key_cache", 3);
}

std::optional<std::int64_t> TextDecoder::windowSize() const
{
    return ModelUtilities::getModelInputDimention(model().get(), "encoder_output_embeds", 3);
}

std::optional<std::int64_t> TextDecoder::embedSize() const
{
    return ModelUtilities::getModelInputDimention(model().get(), "encoder_output_embeds", 1);
}

void TextDecoder::loadModel(const ModelFolder::Inspection &checked, MLComputeUnits computeUnits, PrewarmMode mode)
{
    std::shared_ptr<MLModel> loaded = loadFolder(checked, computeUnits);
    const auto &outputs = loaded->modelDescription().outputDescriptionsByName;
    for (const char *name : {"logits", "key_cache_updates", "value_cache_updates"})
        if (!outputs.count(name))
            throw WhisperError(WhisperError::Kind::modelsUnavailable, std::string("TextDecoder model has no output ") + name);
    setModel(mode == PrewarmMode::prewarm ? nullptr : std::move(loaded));
}

void TextDecoder::unloadModel()
{
    setModel(nullptr);
    std::lock_guard guard(m_lock);
    m_prefillData.reset();
    m_languageLogitsFilter.reset();
}

std::optional<TextDecoderMLMultiArrayOutputType> TextDecoder::predictLogits(const TextDecoderMLMultiArrayInputType &input)
{
    const std::shared_ptr<MLModel> loaded = model();
    if (!loaded)
        return TextDecoderMLMultiArrayOutputType{};
    TaskCancellation::checkCancellation();
    const TextDecoderInput features(input.inputIds, input.cacheLength, input.keyCache, input.valueCache, input.kvCacheUpdateMask,
                                    input.encoderOutputEmbeds, input.decoderKeyPaddingMask);
    // One token a step: every product is small (the audio's cross-attention
    // keys and values came from the encoder), so none is worth the pool. The
    // pool is the whole process's: this is the engine's job thread, which
    // makes every model call of the engine, one at a time.
    const MLRuntime::CallingThreadProducts oneToken;
    const auto output = WhisperMLModel::prediction(*loaded, features);
    TextDecoderMLMultiArrayOutputType result;
    result.logits = outputArray(*output, "logits");
    // Checked before any filter, which may set tokens to -infinity on purpose.
    // A model may rule a token out with -infinity too, but a not-a-number, a
    // +infinity or no finite logit at all leaves nothing to pick a token by:
    // its weights are broken, and decoding on would give an empty transcript
    // that looks like silence.
    if (result.logits) {
        const MLMultiArrayExtensions::ValueKinds kinds = MLMultiArrayExtensions::valueKinds(*result.logits);
        if (kinds.notANumber > 0 || kinds.positiveInfinity > 0 || kinds.finite == 0)
            throw WhisperError::modelOutputNotFinite();
    }
    DecodingCache cache{outputArray(*output, "key_cache_updates"), outputArray(*output, "value_cache_updates"),
                        outputArray(*output, "alignment_heads_weights")};
    if (cache.keyCache || cache.valueCache || cache.alignmentWeights)
        result.cache = std::move(cache);
    return result;
}

std::vector<std::shared_ptr<LogitsFiltering>> TextDecoder::createLogitsFilters(const DecodingOptions &options, std::int64_t prefilledIndex,
                                                                               std::int64_t initialPromptIndex,
                                                                               const WhisperTokenizer &tokenizer) const
{
    std::vector<std::shared_ptr<LogitsFiltering>> filters = logitsFilters().value_or(std::vector<std::shared_ptr<LogitsFiltering>>());
    const SpecialTokens &special = tokenizer.specialTokens();
    if (options.suppressBlank)
        filters.push_back(std::make_shared<SuppressBlankFilter>(special, prefilledIndex));
    if (!options.supressTokens.empty()) {
        std::vector<std::int64_t> suppressed;
        for (std::int64_t token : options.supressTokens)
            if (token < special.specialTokenBegin)
                suppressed.push_back(token);
        filters.push_back(std::make_shared<SuppressTokensFilter>(std::move(suppressed)));
    }
    if (!options.withoutTimestamps) {
        std::optional<std::int64_t> maxInitialTimestampIndex;
        // A value without an index (not finite, or beyond the integers) sets no limit.
        if (options.maxInitialTimestamp) {
            const float index = *options.maxInitialTimestamp / 0.02f;
            if (std::isfinite(index) && std::fabs(index) < 9.0e18f)
                maxInitialTimestampIndex = static_cast<std::int64_t>(index);
        }
        filters.push_back(std::make_shared<TimestampRulesFilter>(special, initialPromptIndex, maxInitialTimestampIndex, isModelMultilingual()));
    }
    return filters;
}

void TextDecoder::debugCaches(DecodingInputsType &decoderInputs, std::int64_t, std::int64_t prefillSize) const
{
    auto *inputs = dynamic_cast<DecodingInputs *>(&decoderInputs);
    if (!inputs)
        return;
    Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
    Logging::debug(formatted("Cache Length: %2.0f Input Token: %4.0f", inputs->cacheLength().value(0), inputs->inputIds().value(0)));
    Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
    const std::int64_t last = std::min<std::int64_t>(prefillSize + 4, Constants::maxTokenContext);
    auto element = [](const MLMultiArray &array, std::int64_t i) { return i < array.count() ? array.value(i) : 0.0; };
    for (std::int64_t i = 0; i < last; ++i) {
        char line[160];
        std::snprintf(line, sizeof line, "%9.6f | %9.6f | %9.6f | %11.0f | %12.0f | %lld", element(inputs->keyCache(), i),
                      element(inputs->valueCache(), i), element(inputs->alignmentWeights(), i * 1500),
                      element(inputs->kvCacheUpdateMask(), i), element(inputs->decoderKeyPaddingMask(), i), static_cast<long long>(i));
        Logging::debug(std::string(line));
    }
}

std::shared_ptr<LanguageLogitsFilter> TextDecoder::languageFilter(const WhisperTokenizer &tokenizer, std::int64_t logitsDim)
{
    // Detections may run at once; the first one makes the filter under the
    // lock and every later one shares it.
    std::lock_guard guard(m_lock);
    if (!m_languageLogitsFilter)
        m_languageLogitsFilter = std::make_shared<LanguageLogitsFilter>(tokenizer.allLanguageTokens(), logitsDim, 0);
    return m_languageLogitsFilter;
}

DecodingResult TextDecoder::decodeText(const AudioEncoderOutputType &encoderOutput, DecodingInputsType &decoderInputs,
                                       TokenSampling &sampler, const DecodingOptions &options, const TranscriptionCallback &callback)
{
    const std::shared_ptr<const WhisperTokenizer> tokenizerRef = tokenizer();
    if (!tokenizerRef)
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    const WhisperTokenizer &tokens = *tokenizerRef;
    const SpecialTokens &special = tokens.specialTokens();
    auto *inputs = dynamic_cast<DecodingInputs *>(&decoderInputs);

    const auto prefilledIndex = static_cast<std::int64_t>(decoderInputs.cacheLength().value(0));
    const std::vector<std::int64_t> initialPrompt = decoderInputs.initialPrompt();
    if (initialPrompt.empty())
        throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "Decoder inputs have no prompt");
    const auto initialPromptIndex = static_cast<std::int64_t>(initialPrompt.size());
    std::vector<std::int64_t> currentTokens = initialPrompt;
    std::vector<float> logProbs(initialPrompt.size(), 0.0f);
    std::int64_t nextToken = initialPrompt.back();

    const auto filters = createLogitsFilters(options, prefilledIndex, initialPromptIndex, tokens);
    // Each step opens position index + 1 in the masks, so the loop also
    // stays one position short of the cache's end.
    std::int64_t loopBound = std::min<std::int64_t>(options.sampleLength, maxWorkingTokens);
    if (inputs)
        loopBound = std::min(loopBound, inputs->kvCacheUpdateMask().count() - 1);
    const bool debug = debugLogging();
    if (debug)
        Logging::debug("Running main loop for a maximum of", loopBound, "iterations, starting at index", prefilledIndex);

    const QUuid windowId = QUuid::createUuid();
    m_earlyStopActor->set(false, windowId);
    const std::weak_ptr<EarlyStopActor> stopFlags = m_earlyStopActor;

    TranscriptionTimings timings;
    double firstTokenTime = std::numeric_limits<double>::max();
    bool isFirstTokenLogProbTooLow = false;
    bool hasAlignment = false;

    for (std::int64_t tokenIndex = prefilledIndex; tokenIndex < loopBound; ++tokenIndex) {
        const auto stepStart = Clock::now();
        if (tokenIndex < initialPromptIndex) {
            const bool lastPromptPosition = tokenIndex == initialPromptIndex - 1;
            const bool promptHasTimestamp = currentTokens[std::size_t(tokenIndex)] >= special.timeTokenBegin;
            const bool predictedTimestamp = nextToken >= special.timeTokenBegin;
            if (lastPromptPosition && promptHasTimestamp && predictedTimestamp) {
                currentTokens[std::size_t(tokenIndex)] = nextToken;
                if (debug)
                    Logging::debug("Skipping prompt tokenIndex: " + std::to_string(initialPromptIndex - 1) + ", token: "
                                   + std::to_string(nextToken) + ", text: " + tokenText(tokens, nextToken));
            } else {
                nextToken = currentTokens[std::size_t(tokenIndex)];
                if (debug)
                    Logging::debug("Forcing prompt tokenIndex: " + std::to_string(tokenIndex) + ", token: "
                                   + std::to_string(nextToken) + ", text: " + tokenText(tokens, nextToken));
            }
        }
        if (!inputs)
            throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "DecodingInputsType must be DecodingInputs");
        MLMultiArray(inputs->inputIds()).setValue(0, double(nextToken));
        MLMultiArray(inputs->cacheLength()).setValue(0, double(tokenIndex));
        if (debug && tokenIndex <= prefilledIndex + 3)
            debugCaches(*inputs, tokenIndex, prefilledIndex);
        const MLMultiArray *encoderArray = encoderOutput.multiArray();
        if (!encoderArray)
            throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "Input must be MLMultiArray");

        const auto predictionStart = Clock::now();
        const auto output = predictLogits({inputs->inputIds(), inputs->cacheLength(), inputs->keyCache(), inputs->valueCache(),
                                           inputs->kvCacheUpdateMask(), *encoderArray, inputs->decoderKeyPaddingMask()});
        if (!output || !output->logits)
            throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Unable to decode logits");
        const std::optional<DecodingCache> &update = output->cache;
        if (!update || !update->keyCache || !update->valueCache)
            throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Invalid model output");
        timings.decodingPredictions += since(predictionStart);

        const auto filteringStart = Clock::now();
        MLMultiArray logits = *output->logits;
        for (const auto &filter : filters)
            logits = filter->filterLogits(logits, currentTokens);
        timings.decodingFiltering += since(filteringStart);

        const auto samplingStart = Clock::now();
        SamplingResult sampled = sampler.update(currentTokens, logits, logProbs);
        nextToken = sampled.tokens.back();
        const float nextLogProb = sampled.logProbs.back();
        if (debug)
            Logging::debug("Predicted next tokenIndex: " + std::to_string(tokenIndex + 1) + ", token: " + std::to_string(nextToken)
                           + ", text: " + tokenText(tokens, nextToken));
        timings.decodingSampling += since(samplingStart);

        bool stop = false;
        if (tokenIndex == prefilledIndex && options.firstTokenLogProbThreshold) {
            isFirstTokenLogProbTooLow = nextLogProb < *options.firstTokenLogProbThreshold;
            stop = isFirstTokenLogProbTooLow || sampled.completed;
        } else {
            stop = sampled.completed;
        }
        stop = stop || std::int64_t(currentTokens.size()) >= maxWorkingTokens;
        if (stop) {
            timings.decodingNonPrediction += since(filteringStart);
            timings.decodingLoop += since(stepStart);
            timings.totalDecodingLoops += 1;
            break;
        }

        const bool isPromptPrediction = tokenIndex < initialPromptIndex - 1;
        if (!isPromptPrediction) {
            currentTokens.push_back(nextToken);
            logProbs.push_back(nextLogProb);
        }

        const auto cachingStart = Clock::now();
        updateKVCache(inputs->keyCache(), *update->keyCache, inputs->valueCache(), *update->valueCache, tokenIndex);
        inputs->decoderKeyPaddingMask().setValue(tokenIndex + 1, 0);
        inputs->kvCacheUpdateMask().setValue(tokenIndex, 0);
        inputs->kvCacheUpdateMask().setValue(tokenIndex + 1, 1);
        if (update->alignmentWeights) {
            updateAlignmentWeights(inputs->alignmentWeights(), *update->alignmentWeights, tokenIndex);
            hasAlignment = true;
        }
        timings.decodingKvCaching += since(cachingStart);
        timings.totalKVUpdateRuns += 1;

        if (callback) {
            // The text and the ratio are worked out on the callback's own
            // thread, so reporting costs the loop only the copies.
            auto report = [stopFlags, callback, tokenizerRef, progressTokens = currentTokens, timings,
                           avgLogprob = average(logProbs), skipSpecial = options.skipSpecialTokens, isPromptPrediction,
                           windowId]() {
                const std::shared_ptr<EarlyStopActor> flags = stopFlags.lock();
                if (!flags)
                    return;
                TranscriptionProgress progress;
                progress.timings = timings;
                if (skipSpecial) {
                    std::vector<std::int64_t> plain;
                    const std::int64_t begin = tokenizerRef->specialTokens().specialTokenBegin;
                    std::copy_if(progressTokens.begin(), progressTokens.end(), std::back_inserter(plain),
                                 [begin](std::int64_t token) { return token < begin; });
                    progress.text = tokenizerRef->decode(plain);
                } else {
                    progress.text = tokenizerRef->decode(progressTokens);
                }
                progress.tokens = progressTokens;
                progress.avgLogprob = avgLogprob;
                progress.compressionRatio = TextUtilities::compressionRatio(progressTokens);
                progress.windowId = 0;
                const std::optional<bool> answer = callback(progress);
                if (answer == false && !isPromptPrediction) {
                    Logging::debug("Early stopping");
                    flags->set(true, windowId);
                }
            };
            m_reportExecutor(std::move(report));
        }

        timings.decodingNonPrediction += since(filteringStart);
        timings.decodingLoop += since(stepStart);
        timings.totalDecodingLoops += 1;

        if (tokenIndex == prefilledIndex) {
            if (debug)
                Logging::debug("Found first token at: " + DateFormatting::utcDescription(std::chrono::system_clock::now()));
            firstTokenTime = currentAbsoluteTime();
        }
        if (m_earlyStopActor->get(windowId))
            break;
    }

    if (!m_earlyStopActor->remove(windowId))
        Logging::error("Early stop flag not found for window: " + windowId.toString(QUuid::WithoutBraces).toUpper().toStdString());

    DecodingResult result;
    if (inputs)
        result.cache = DecodingCache{inputs->keyCache(), inputs->valueCache(),
                                     hasAlignment ? std::optional<MLMultiArray>(inputs->alignmentWeights()) : std::nullopt};

    const SamplingResult finalized = sampler.finalize(currentTokens, logProbs);
    const auto &all = finalized.tokens;
    const auto startIt = std::find(all.begin(), all.end(), special.startOfTranscriptToken);
    const std::size_t first = startIt == all.end() ? 0 : std::size_t(startIt - all.begin());
    const auto endIt = std::find(all.begin() + std::ptrdiff_t(first), all.end(), special.endToken);
    const std::size_t last = endIt == all.end() ? all.size() : std::size_t(endIt - all.begin()) + 1;
    result.tokens.assign(all.begin() + std::ptrdiff_t(first), all.begin() + std::ptrdiff_t(last));
    const std::vector<float> cutLogProbs(finalized.logProbs.begin() + std::ptrdiff_t(first),
                                         finalized.logProbs.begin() + std::ptrdiff_t(std::min(last, finalized.logProbs.size())));

    result.avgLogProb = average(cutLogProbs);
    for (std::size_t i = 0; i < result.tokens.size(); ++i)
        result.tokenLogProbs.push_back({{result.tokens[i], i < cutLogProbs.size() ? cutLogProbs[i] : 0.0f}});
    std::vector<std::int64_t> textTokens;
    std::copy_if(result.tokens.begin(), result.tokens.end(), std::back_inserter(textTokens),
                 [&](std::int64_t token) { return token < special.specialTokenBegin; });
    result.compressionRatio = TextUtilities::compressionRatio(textTokens);
    result.temperature = options.temperature;
    if (const auto *greedy = dynamic_cast<const GreedyTokenSampler *>(&sampler))
        result.temperature = std::round(greedy->temperature.toFloat() * 1000.0f) / 1000.0f;

    if (options.language) {
        result.language = *options.language;
        result.languageProbs = {{*options.language, 0.0f}};
    } else {
        const auto &languageTokens = tokens.allLanguageTokens();
        const auto found = std::find_if(result.tokens.begin(), result.tokens.end(),
                                        [&](std::int64_t token) { return languageTokens.count(token) > 0; });
        if (found != result.tokens.end()) {
            const std::size_t at = std::size_t(found - result.tokens.begin());
            result.language = trimmedSpecialCharacters(tokens.convertIdToToken(*found).value_or(""));
            result.languageProbs = {{result.language, at < cutLogProbs.size() ? cutLogProbs[at] : 0.0f}};
        } else {
            result.language = Constants::defaultLanguageCode;
            result.languageProbs = {{Constants::defaultLanguageCode, 0.0f}};
        }
    }
    result.text = tokens.decode(result.tokens);
    if (debug)
        Logging::debug("Completed window: " + result.text);
    result.noSpeechProb = 0;
    result.fallback = DecodingFallback::decide(options, isFirstTokenLogProbTooLow, result.noSpeechProb, result.compressionRatio,
                                               result.avgLogProb);

    TranscriptionTimings reported = emptyTimings();
    reported.firstTokenTime = firstTokenTime;
    reported.decodingLoop = timings.decodingLoop;
    reported.decodingPredictions = timings.decodingPredictions;
    reported.decodingFiltering = timings.decodingFiltering;
    reported.decodingSampling = timings.decodingSampling;
    reported.decodingKvCaching = timings.decodingKvCaching;
    reported.decodingNonPrediction = timings.decodingNonPrediction;
    reported.totalDecodingLoops = timings.totalDecodingLoops;
    reported.totalKVUpdateRuns = timings.totalKVUpdateRuns;
    result.timings = reported;
    return result;
}

DecodingResult TextDecoder::detectLanguage(const AudioEncoderOutputType &encoderOutput, DecodingInputsType &decoderInputs,
                                           TokenSampling &sampler, const DecodingOptions &, Float16)
{
    const std::shared_ptr<const WhisperTokenizer> tokenizerRef = tokenizer();
    if (!tokenizerRef)
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    const auto logitsDim = logitsSize();
    if (!logitsDim)
        throw WhisperError(WhisperError::Kind::modelsUnavailable, "Failed to read logits size from model");
    const WhisperTokenizer &tokens = *tokenizerRef;
    const SpecialTokens &special = tokens.specialTokens();

    const std::vector<std::int64_t> currentTokens{special.startOfTranscriptToken};
    const std::vector<float> logProbs{0.0f};
    const std::shared_ptr<LanguageLogitsFilter> filter = languageFilter(tokens, *logitsDim);

    // Copies of an array share its elements: these write the inputs' own.
    MLMultiArray(decoderInputs.inputIds()).setValue(0, double(special.startOfTranscriptToken));
    MLMultiArray(decoderInputs.cacheLength()).setValue(0, 0);
    Logging::debug("Detecting language...");
    const MLMultiArray *encoderArray = encoderOutput.multiArray();
    if (!encoderArray)
        throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "Input must be MLMultiArray");
    auto *inputs = dynamic_cast<DecodingInputs *>(&decoderInputs);
    if (!inputs)
        throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "DecodingInputsType must be DecodingInputs");

    const auto predictionStart = Clock::now();
    const auto output = predictLogits({inputs->inputIds(), inputs->cacheLength(), inputs->keyCache(), inputs->valueCache(),
                                       inputs->kvCacheUpdateMask(), *encoderArray, inputs->decoderKeyPaddingMask()});
    if (!output || !output->logits) {
        Logging::error("Unable to decode logits");
        throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Unable to decode logits from the model output");
    }
    const double predictionTime = since(predictionStart);

    const MLMultiArray logits = filter->filterLogits(*output->logits, currentTokens);
    const auto samplingStart = Clock::now();
    const SamplingResult sampled = sampler.update(currentTokens, logits, logProbs);
    const double samplingTime = since(samplingStart);

    DecodingResult result;
    const auto &languageTokens = tokens.allLanguageTokens();
    for (std::size_t i = 0; i < sampled.tokens.size(); ++i)
        if (languageTokens.count(sampled.tokens[i]))
            result.languageProbs[trimmedSpecialCharacters(tokens.convertIdToToken(sampled.tokens[i]).value_or(""))] =
                i < sampled.logProbs.size() ? sampled.logProbs[i] : 0.0f;
    const std::string code = trimmedSpecialCharacters(tokens.convertIdToToken(sampled.tokens.back()).value_or(""));
    if (Constants::languageCodes().count(code)) {
        Logging::debug("Detected language: " + code);
        result.language = code;
    } else {
        Logging::error(std::string("Detected language ") + code + " is not supported, defaulting to " + Constants::defaultLanguageCode);
        result.language = Constants::defaultLanguageCode;
    }
    TranscriptionTimings timings;
    timings.decodingPredictions = predictionTime;
    timings.decodingSampling = samplingTime;
    result.timings = timings;
    return result;
}
