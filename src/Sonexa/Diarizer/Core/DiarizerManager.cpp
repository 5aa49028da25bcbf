#include "Sonexa/Diarizer/Core/DiarizerManager.h"

#include "Sonexa/Diarizer/Core/DiarizerError.h"
#include "Sonexa/Diarizer/Offline/Utils/VDSPOperations.h"
#include "Sonexa/Shared/FloatText.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsBetween(SteadyClock::time_point start, SteadyClock::time_point end)
{
    return std::chrono::duration<double>(end - start).count();
}

// A summed activity of 2 or more marks an overlap frame.
constexpr float overlapActivity = 2.0f;
constexpr float activeThreshold = 0.3f;
constexpr float activeBesideOtherThreshold = 0.15f;

// Samples of `seconds` rounded to whole seconds (halves away from zero), or
// none when that does not give a whole number of samples in range.
std::optional<std::int64_t> samplesOf(float seconds, int sampleRate)
{
    const double rounded = std::round(static_cast<double>(seconds));
    if (!std::isfinite(rounded))
        return std::nullopt;
    const double samples = rounded * sampleRate;
    constexpr double limit = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    if (!(std::fabs(samples) <= limit))
        return std::nullopt;
    return static_cast<std::int64_t>(samples);
}

} // namespace

DiarizerManager::DiarizerManager(DiarizerConfig config, const Clock &clock)
    : m_logger("Diarizer")
    , m_config(config)
    , m_speakerManager(SpeakerManager::forConfig(config, clock))
{
}

std::shared_ptr<MLModel> DiarizerManager::segmentationModel() const
{
    return m_models ? m_models->segmentationModel : nullptr;
}

void DiarizerManager::initialize(DiarizerModels models)
{
    m_logger.info("Initializing diarization system");
    m_embeddingExtractor.emplace(models.embeddingModel);
    m_logger.info("EmbeddingExtractor initialized with embedding model");
    m_models = std::move(models);
}

void DiarizerManager::cleanup()
{
    m_models.reset();
    m_logger.info("Diarization resources cleaned up");
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int sampleRate,
                                                              double atTime, const ProgressHandler &progressHandler)
{
    if (!m_models)
        throw DiarizerError(DiarizerError::Code::notInitialized);
    const std::optional<std::int64_t> chunkSize = samplesOf(m_config.chunkDuration, sampleRate);
    const std::optional<std::int64_t> overlap = samplesOf(m_config.chunkOverlap, sampleRate);
    if (!chunkSize || !overlap)
        throw DiarizerError::processingFailed("Cannot chunk audio: chunk duration " + floatText(m_config.chunkDuration)
                                              + " s and overlap " + floatText(m_config.chunkOverlap) + " s at "
                                              + std::to_string(sampleRate) + " Hz are out of range");
    const std::int64_t step = *chunkSize - *overlap;
    if (step <= 0)
        throw DiarizerError::processingFailed("Cannot chunk audio: chunk of " + std::to_string(*chunkSize)
                                              + " samples with an overlap of " + std::to_string(*overlap)
                                              + " samples gives a step of " + std::to_string(step));

    // Keeps the models alive for the run, whatever the caller attaches meanwhile.
    const DiarizerModels models = *m_models;
    std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(*chunkSize, 1)), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    ChunkTimings sums;
    const std::int64_t count = static_cast<std::int64_t>(samples.size());
    for (std::int64_t chunkStart = 0; chunkStart < count; chunkStart += step) {
        const std::int64_t chunkEnd = std::min(chunkStart + *chunkSize, count);
        const double chunkOffset = atTime + static_cast<double>(chunkStart) / sampleRate;
        const double audioEnd = atTime + static_cast<double>(chunkEnd) / sampleRate;
        ChunkResult chunk = processChunk(samples.subspan(static_cast<std::size_t>(chunkStart),
                                                         static_cast<std::size_t>(chunkEnd - chunkStart)),
                                         chunkOffset, audioEnd, models, *chunkSize, buffer);
        segments.insert(segments.end(), std::make_move_iterator(chunk.segments.begin()),
                        std::make_move_iterator(chunk.segments.end()));
        sums.segmentation += chunk.timings.segmentation;
        sums.embeddingExtraction += chunk.timings.embeddingExtraction;
        sums.speakerClustering += chunk.timings.speakerClustering;
        if (progressHandler)
            progressHandler(static_cast<double>(std::min(chunkStart + step, count)) / static_cast<double>(count));
    }
    if (progressHandler)
        progressHandler(1.0);
    const auto postStart = SteadyClock::now();
    const double postProcessing = secondsBetween(postStart, SteadyClock::now());

    DiarizationResult result;
    result.segments = std::move(segments);
    if (m_config.debugMode) {
        std::map<std::string, std::vector<float>> database;
        for (const Speaker &speaker : m_speakerManager.getSpeakerList())
            database[speaker.id()] = speaker.currentEmbedding;
        result.speakerDatabase = std::move(database);
        result.timings = PipelineTimings(models.compilationDuration, 0, sums.segmentation, sums.embeddingExtraction,
                                         sums.speakerClustering, postProcessing);
    }
    return result;
}

DiarizerManager::ChunkResult DiarizerManager::processChunk(std::span<const float> chunk, double chunkOffset,
                                                           double audioEnd, const DiarizerModels &models,
                                                           std::int64_t chunkSize, std::vector<float> &buffer)
{
    ChunkResult result;
    const auto segmentationStart = SteadyClock::now();
    if (static_cast<std::int64_t>(buffer.size()) != chunkSize)
        buffer.assign(static_cast<std::size_t>(chunkSize), 0.0f);
    // A short last chunk is padded with zeros.
    const std::size_t copied = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.begin(), copied, buffer.begin());
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(copied), buffer.end(), 0.0f);
    const std::span<const float> audio(buffer);

    const SegmentationProcessor::Segments segmentation =
        m_segmentationProcessor.getSegments(audio, *models.segmentationModel, segmentationInputLength).segments;
    const std::vector<std::vector<float>> &frames = segmentation.front();
    const auto embeddingStart = SteadyClock::now();
    result.timings.segmentation = secondsBetween(segmentationStart, embeddingStart);

    if (!m_embeddingExtractor)
        throw DiarizerError(DiarizerError::Code::notInitialized);

    // Each local speaker's mask leaves out the frames where two or more speak.
    const std::size_t speakers = frames.front().size();
    std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames.size(), 0.0f));
    std::vector<float> activities(speakers, 0.0f);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        float sum = 0.0f;
        for (float value : frames[f])
            sum += value;
        for (std::size_t s = 0; s < speakers; ++s) {
            masks[s][f] = sum < overlapActivity ? frames[f][s] : 0.0f;
            activities[s] += frames[f][s];
        }
    }
    const std::vector<std::vector<float>> embeddings =
        m_embeddingExtractor->getEmbeddings(audio, masks, m_config.minActiveFramesCount);
    const auto clusteringStart = SteadyClock::now();
    result.timings.embeddingExtraction = secondsBetween(embeddingStart, clusteringStart);

    std::vector<std::string> speakerIds(speakers);
    for (std::size_t s = 0; s < speakers; ++s) {
        if (!(m_config.minActiveFramesCount < activities[s]) || !m_audioValidation.validateEmbedding(embeddings[s]))
            continue;
        const float speechDuration = activities[s] * static_cast<float>(frameStep);
        if (const std::optional<Speaker> speaker = m_speakerManager.assignSpeaker(embeddings[s], speechDuration))
            speakerIds[s] = speaker->id();
    }
    result.timings.speakerClustering = secondsBetween(clusteringStart, SteadyClock::now());

    const SlidingWindow window{chunkOffset, frameWindow, frameStep};
    result.segments = timedSegments(frames, window, audioEnd, embeddings, speakerIds, activities);
    return result;
}

std::vector<TimedSpeakerSegment> DiarizerManager::timedSegments(const std::vector<std::vector<float>> &frames,
                                                                 const SlidingWindow &window, double audioEnd,
                                                                 const std::vector<std::vector<float>> &embeddings,
                                                                 const std::vector<std::string> &speakerIds,
                                                                 const std::vector<float> &activities) const
{
    std::vector<TimedSpeakerSegment> segments;
    const std::size_t frameCount = frames.size();
    const std::size_t speakers = activities.size();

    auto emit = [&](std::size_t j, std::size_t startFrame, std::size_t endFrame) {
        if (j >= speakerIds.size() || speakerIds[j].empty() || j >= embeddings.size())
            return;
        const double startTime = window.start + window.step * static_cast<double>(startFrame);
        // The frames of a short last chunk's padding are scored like audio, but
        // hold none: a segment ends with the audio, and one that starts past
        // it was never heard.
        if (startTime >= audioEnd)
            return;
        const double endTime = std::min(window.start + window.step * static_cast<double>(endFrame), audioEnd);
        if (static_cast<float>(endTime - startTime) < m_config.minSpeechDuration)
            return;
        const std::vector<float> &embedding = embeddings[j];
        const float norm = std::sqrt(VDSPOperations::sumOfSquares(embedding));
        const float quality = (activities[j] / static_cast<float>(endFrame - startFrame)) * std::min(norm / 10.0f, 1.0f);
        segments.emplace_back(speakerIds[j], embedding, static_cast<float>(startTime), static_cast<float>(endTime),
                              quality);
    };

    for (std::size_t j = 0; j < speakers; ++j) {
        if (activities[j] < m_config.minActiveFramesCount)
            continue;
        bool inSegment = false;
        std::size_t segmentStart = 0;
        for (std::size_t i = 0; i < frameCount; ++i) {
            const std::vector<float> &frame = frames[i];
            bool otherActive = false;
            for (std::size_t k = 0; k < frame.size(); ++k) {
                if (k != j && frame[k] > activeThreshold)
                    otherActive = true;
            }
            const float value = frame[j];
            const bool active = otherActive ? value > activeBesideOtherThreshold : value > activeThreshold;
            if (active && !inSegment) {
                inSegment = true;
                segmentStart = i;
            } else if (!active && inSegment) {
                inSegment = false;
                emit(j, segmentStart, i);
            }
        }
        if (inSegment)
            emit(j, segmentStart, frameCount);
    }
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment &a, const TimedSpeakerSegment &b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    return segments;
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> audio)
{
    if (!m_embeddingExtractor || !m_models)
        throw DiarizerError(DiarizerError::Code::notInitialized);
    const auto &outputs = m_models->segmentationModel->modelDescription().outputDescriptionsByName;
    const auto segments = outputs.find("segments");
    if (segments == outputs.end() || segments->second.shape.size() < 2 || segments->second.shape[1] < 0)
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    const std::vector<std::vector<float>> mask{
        std::vector<float>(static_cast<std::size_t>(segments->second.shape[1]), 1.0f)};
    const std::vector<std::vector<float>> embeddings = m_embeddingExtractor->getEmbeddings(audio, mask, 10.0f);
    if (embeddings.empty())
        throw DiarizerError(DiarizerError::Code::embeddingExtractionFailed);
    return embeddings.front();
}

bool DiarizerManager::validateEmbedding(const std::vector<float> &embedding) const
{
    return m_audioValidation.validateEmbedding(embedding);
}

AudioValidationResult DiarizerManager::validateAudio(const std::vector<float> &samples) const
{
    return m_audioValidation.validateAudio(samples);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker> &speakers)
{
    m_speakerManager.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip,
                                             SpeakerManager::PermanentSpeakers::protect);
}
