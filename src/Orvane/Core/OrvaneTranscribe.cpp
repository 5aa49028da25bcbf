#include "Orvane/Core/Orvane.h"

#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/Audio/EnergyVAD.h"
#include "Orvane/Core/Audio/VADAudioChunker.h"
#include "Orvane/Core/Constants.h"
#include "Orvane/Utilities/AbsoluteTime.h"
#include "Orvane/Utilities/TaskCancellation.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Platform/Core/WorkerPool.h"
#include "Platform/ML/NumberText.h"

#include <algorithm>
#include <future>

namespace {

TranscriptionItemResult failure(const std::string &message)
{
    return std::make_exception_ptr(WhisperError(WhisperError::Kind::transcriptionFailed, message));
}

std::vector<std::optional<TranscriptionResults>> toOptionalArrays(const std::vector<TranscriptionItemResult> &results)
{
    std::vector<std::optional<TranscriptionResults>> optional;
    optional.reserve(results.size());
    for (const TranscriptionItemResult &result : results) {
        if (const auto *success = std::get_if<TranscriptionResults>(&result))
            optional.emplace_back(*success);
        else
            optional.emplace_back(std::nullopt);
    }
    return optional;
}

void logResults(const TranscriptionResults &results, const std::optional<DecodingOptions> &decodeOptions)
{
    if (!decodeOptions || !decodeOptions->verbose)
        return;
    Logging::info("Total Transcription Results: " + std::to_string(results.size()));
    for (std::size_t i = 0; i < results.size(); ++i) {
        Logging::debug("[Result " + std::to_string(i) + "]");
        results[i]->logSegments();
    }
}

// Tells the callback, when there is one, of each stage a transcription reaches.
auto stateTeller(Orvane::TranscriptionStateCallback callback)
{
    return [callback = std::move(callback)](TranscriptionState state) {
        if (callback)
            callback(state);
    };
}

} // namespace

std::vector<std::optional<TranscriptionResults>> Orvane::transcribe(const std::vector<std::string> &audioPaths,
                                                                    const std::optional<DecodingOptions> &decodeOptions,
                                                                    TranscriptionCallback callback)
{
    return toOptionalArrays(transcribeWithResults(audioPaths, decodeOptions, std::move(callback)));
}

std::vector<TranscriptionItemResult> Orvane::transcribeWithResults(const std::vector<std::string> &audioPaths,
                                                                   const std::optional<DecodingOptions> &decodeOptions,
                                                                   TranscriptionCallback callback)
{
    const auto tell = stateTeller(transcriptionStateCallback());
    tell(TranscriptionState::convertingAudio);
    const double start = currentAbsoluteTime();
    const std::vector<AudioProcessor::LoadResult> loaded = AudioProcessor::loadAudio(audioPaths, audioInputConfig().channelMode);

    std::vector<std::vector<float>> arrays;
    for (const AudioProcessor::LoadResult &result : loaded) {
        if (const auto *samples = std::get_if<std::vector<float>>(&result))
            arrays.push_back(*samples);
    }
    const double elapsed = currentAbsoluteTime() - start;
    {
        std::lock_guard lock(m_lock);
        m_currentTimings.audioLoading = elapsed;
    }
    Logging::debug("Total Audio Loading and Converting Time: " + NumberText::describe(elapsed));

    tell(TranscriptionState::transcribing);
    const std::vector<TranscriptionItemResult> transcribed = transcribeWithResults(arrays, decodeOptions, std::move(callback));

    // Loaded files take the transcriptions in order; a file without one
    // (none came back for it) gets a failure rather than another's result.
    std::vector<TranscriptionItemResult> results;
    std::size_t next = 0;
    for (const AudioProcessor::LoadResult &result : loaded) {
        if (const auto *error = std::get_if<std::exception_ptr>(&result))
            results.emplace_back(*error);
        else if (next < transcribed.size())
            results.push_back(transcribed[next++]);
        else
            results.push_back(failure("No transcription result was produced for this audio file."));
    }
    tell(TranscriptionState::finished);
    return results;
}

std::vector<std::optional<TranscriptionResults>> Orvane::transcribe(const std::vector<std::vector<float>> &audioArrays,
                                                                    const std::optional<DecodingOptions> &decodeOptions,
                                                                    TranscriptionCallback callback)
{
    return toOptionalArrays(transcribeWithResults(audioArrays, decodeOptions, std::move(callback)));
}

std::vector<TranscriptionItemResult> Orvane::transcribeWithResults(const std::vector<std::vector<float>> &audioArrays,
                                                                   const std::optional<DecodingOptions> &decodeOptions,
                                                                   TranscriptionCallback callback)
{
    return transcribeWithOptions(audioArrays, std::vector<std::optional<DecodingOptions>>(audioArrays.size(), decodeOptions),
                                 std::nullopt, std::move(callback));
}

std::vector<TranscriptionItemResult> Orvane::transcribeWithOptions(const std::vector<std::vector<float>> &audioArrays,
                                                                   const std::vector<std::optional<DecodingOptions>> &decodeOptionsArray,
                                                                   const std::optional<std::vector<std::int64_t>> &seekOffsets,
                                                                   TranscriptionCallback callback)
{
    if (decodeOptionsArray.size() != audioArrays.size())
        return {failure("The number of audio arrays and decoding options must be balanced.")};
    if (seekOffsets && seekOffsets->size() != audioArrays.size())
        return {failure("The number of audio arrays and seek offset indexes must be balanced.")};

    std::optional<std::int64_t> workers;
    for (const std::optional<DecodingOptions> &options : decodeOptionsArray)
        workers = std::max(workers.value_or(options ? options->concurrentWorkerCount : 0),
                           options ? options->concurrentWorkerCount : 0);
    if (workers && *workers < 0)
        return {};
    const std::size_t batchSize = !workers || *workers == 0 ? audioArrays.size() : std::size_t(*workers);

    std::vector<TranscriptionItemResult> results;
    results.reserve(audioArrays.size());
    // The children inherit the caller's stop token.
    const std::stop_token stopToken = TaskCancellation::currentToken();
    for (std::size_t batchStart = 0; batchStart < audioArrays.size(); batchStart += batchSize) {
        const std::size_t count = std::min(batchSize, audioArrays.size() - batchStart);
        std::vector<std::future<TranscriptionItemResult>> children;
        {
            WorkerPool pool(static_cast<int>(count));
            for (std::size_t index = 0; index < count; ++index) {
                const std::size_t position = batchStart + index;
                TranscriptionCallback relay;
                if (callback) {
                    relay = [callback, position](const TranscriptionProgress &progress) {
                        TranscriptionProgress copy = progress;
                        copy.windowId = std::int64_t(position);
                        return callback(copy);
                    };
                }
                SegmentDiscoveryCallback segments;
                if (seekOffsets) {
                    const std::int64_t offset = (*seekOffsets)[position];
                    segments = [this, offset](const std::vector<TranscriptionSegment> &found) {
                        std::vector<TranscriptionSegment> moved = found;
                        for (TranscriptionSegment &segment : moved)
                            segment.seek += offset;
                        if (const SegmentDiscoveryCallback discovery = segmentDiscoveryCallback())
                            discovery(moved);
                    };
                } else {
                    segments = segmentDiscoveryCallback();
                }
                children.push_back(pool.async([this, &audioArrays, &decodeOptionsArray, position, relay = std::move(relay),
                                               segments = std::move(segments), stopToken]() -> TranscriptionItemResult {
                    TaskCancellation::Scope scope(stopToken);
                    try {
                        return transcribe(audioArrays[position], decodeOptionsArray[position], relay, segments);
                    } catch (...) {
                        return std::current_exception();
                    }
                }));
            }
        }
        for (std::future<TranscriptionItemResult> &child : children)
            results.push_back(child.get());
    }
    return results;
}

std::shared_ptr<TranscriptionResult> Orvane::transcribeFirst(const std::string &audioPath,
                                                             const std::optional<DecodingOptions> &decodeOptions,
                                                             TranscriptionCallback callback)
{
    const TranscriptionResults results = transcribe(audioPath, decodeOptions, std::move(callback));
    return results.empty() ? nullptr : results.front();
}

TranscriptionResults Orvane::transcribe(const std::string &audioPath, const std::optional<DecodingOptions> &decodeOptions,
                                        TranscriptionCallback callback)
{
    const auto tell = stateTeller(transcriptionStateCallback());
    tell(TranscriptionState::convertingAudio);
    const double start = currentAbsoluteTime();
    std::vector<float> samples;
    std::exception_ptr loadError;
    try {
        samples = AudioProcessor::loadAudioAsFloatArray(audioPath, audioInputConfig().channelMode);
    } catch (...) {
        loadError = std::current_exception();
    }
    const double elapsed = currentAbsoluteTime() - start;
    {
        std::lock_guard lock(m_lock);
        m_currentTimings.audioLoading = elapsed;
    }
    Logging::debug("Audio loading and convert time: " + NumberText::describe(elapsed));
    Logging::logCurrentMemoryUsage("Audio Loading and Convert");
    if (loadError)
        std::rethrow_exception(loadError);

    tell(TranscriptionState::transcribing);
    try {
        TranscriptionResults results = transcribe(samples, decodeOptions, std::move(callback), nullptr);
        tell(TranscriptionState::finished);
        return results;
    } catch (...) {
        tell(TranscriptionState::finished);
        throw;
    }
}

std::shared_ptr<TranscriptionResult> Orvane::transcribeFirst(const std::vector<float> &audioArray,
                                                             const std::optional<DecodingOptions> &decodeOptions,
                                                             TranscriptionCallback callback)
{
    const TranscriptionResults results = transcribe(audioArray, decodeOptions, std::move(callback), nullptr);
    return results.empty() ? nullptr : results.front();
}

TranscriptionResults Orvane::transcribe(const std::vector<float> &audioArray, const std::optional<DecodingOptions> &decodeOptions,
                                        TranscriptionCallback callback, SegmentDiscoveryCallback segmentCallback)
{
    const std::int64_t windowLength = featureExtractor()->windowSamples().value_or(Constants::defaultWindowSamples);
    TranscriptionResults results;
    if (std::int64_t(audioArray.size()) > windowLength && decodeOptions && decodeOptions->chunkingStrategy == ChunkingStrategy::vad) {
        std::shared_ptr<const VoiceActivityDetector> detector = voiceActivityDetector();
        if (!detector)
            detector = std::make_shared<EnergyVAD>(16000, 1600, 0, 0.02f);
        const VADAudioChunker chunker(16000, detector);
        const std::vector<AudioChunk> chunks = chunker.chunkAll(audioArray, windowLength, decodeOptions);
        Logging::debug("Found " + std::to_string(chunks.size()) + " VAD chunks");
        {
            const std::shared_ptr<Progress> overall = progress();
            overall->setTotalUnitCount(std::max<std::int64_t>(overall->totalUnitCount(), std::int64_t(chunks.size())));
        }
        DecodingOptions pieceOptions = *decodeOptions;
        pieceOptions.clipTimestamps.clear();
        std::vector<std::vector<float>> pieces;
        std::vector<std::int64_t> offsets;
        for (const AudioChunk &chunk : chunks) {
            pieces.push_back(chunk.audioSamples);
            offsets.push_back(chunk.seekOffsetIndex);
        }
        const std::vector<TranscriptionItemResult> chunked =
            transcribeWithOptions(pieces, std::vector<std::optional<DecodingOptions>>(pieces.size(), pieceOptions), offsets,
                                  std::move(callback));
        results = AudioChunking::updateSeekOffsetsForResults(chunked, chunks);
    } else {
        AudioSamples::Array audio(audioArray);
        return transcribe(audio, decodeOptions, std::move(callback), std::move(segmentCallback));
    }
    logResults(results, decodeOptions);
    return results;
}

TranscriptionResults Orvane::transcribe(AudioSamples &audio, const std::optional<DecodingOptions> &decodeOptions,
                                        TranscriptionCallback callback, SegmentDiscoveryCallback segmentCallback)
{
    if (!segmentCallback)
        segmentCallback = segmentDiscoveryCallback();
    TranscriptionResults results = runTranscribeTask(audio, decodeOptions, std::move(callback), std::move(segmentCallback));
    logResults(results, decodeOptions);
    return results;
}
