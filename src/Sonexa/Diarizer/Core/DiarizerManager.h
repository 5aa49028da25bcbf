#pragma once

#include "Sonexa/Diarizer/Clustering/SpeakerManager.h"
#include "Sonexa/Diarizer/Core/DiarizationResult.h"
#include "Sonexa/Diarizer/Core/DiarizerConfig.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Sonexa/Diarizer/Extraction/AudioValidation.h"
#include "Sonexa/Diarizer/Extraction/EmbeddingExtractor.h"
#include "Sonexa/Diarizer/Segmentation/SegmentationProcessor.h"
#include "Sonexa/Shared/AppLogger.h"

#include <functional>
#include <optional>
#include <span>
#include <vector>

// The frame grid of one chunk: frame i begins at start + step x i.
struct SlidingWindow
{
    double start = 0;
    double duration = 0.0619375; // the frame window, carried only
    double step = 0.016875;
};

// Turns a recording's samples into timed speaker segments, chunk after chunk:
// segmentation, one embedding per local speaker, a speaker id from the
// registry that holds across chunks (and across runs of this manager), and
// segments on the chunk's frame grid. Synchronous, without a lock: one
// thread at a time.
class DiarizerManager
{
public:
    // Seconds one chunk spent in each stage.
    struct ChunkTimings
    {
        double segmentation = 0;
        double embeddingExtraction = 0;
        double speakerClustering = 0;
    };
    using ProgressHandler = std::function<void(double fraction)>;

    static constexpr std::int64_t segmentationInputLength = 160000;
    static constexpr double frameStep = 0.016875;
    static constexpr double frameWindow = 0.0619375;

    explicit DiarizerManager(DiarizerConfig config = {}, const Clock &clock = Clock::system());

    bool isAvailable() const { return m_models.has_value(); }
    std::shared_ptr<MLModel> segmentationModel() const;
    const DiarizerConfig &config() const { return m_config; }

    // Attaches the models and a new embedding extractor over the embedding model.
    void initialize(DiarizerModels models);
    // Drops the models; the extractor and the registry stay.
    void cleanup();

    // The timed segments of `samples`, in chunk order, each chunk's sorted by
    // start time; every time is offset by `atTime` seconds. The progress
    // handler gets the share done after each chunk and 1.0 at the end.
    // Throws DiarizerError notInitialized without models, processingFailed
    // for a configuration that cannot be chunked or an unusable model answer,
    // memoryAllocationFailed, or the model's error; earlier chunks' segments
    // are then lost, their speakers stay registered.
    DiarizationResult performCompleteDiarization(std::span<const float> samples, int sampleRate = 16000,
                                                 double atTime = 0, const ProgressHandler &progressHandler = {});

    // One embedding of a whole clip, every frame counting.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> audio);

    bool validateEmbedding(const std::vector<float> &embedding) const;
    AudioValidationResult validateAudio(const std::vector<float> &samples) const;
    // Registers known speakers, skipping ids already present, sparing permanent ones.
    void initializeKnownSpeakers(const std::vector<Speaker> &speakers);

    const SegmentationProcessor &segmentationProcessor() const { return m_segmentationProcessor; }
    std::optional<EmbeddingExtractor> &embeddingExtractor() { return m_embeddingExtractor; }
    SpeakerManager &speakerManager() { return m_speakerManager; }

private:
    struct ChunkResult
    {
        std::vector<TimedSpeakerSegment> segments;
        ChunkTimings timings;
    };
    // `audioEnd`: the time where the chunk's samples end; the padding after
    // it is no audio, and no segment reaches past it.
    ChunkResult processChunk(std::span<const float> chunk, double chunkOffset, double audioEnd,
                             const DiarizerModels &models, std::int64_t chunkSize, std::vector<float> &buffer);
    std::vector<TimedSpeakerSegment> timedSegments(const std::vector<std::vector<float>> &frames,
                                                   const SlidingWindow &window, double audioEnd,
                                                   const std::vector<std::vector<float>> &embeddings,
                                                   const std::vector<std::string> &speakerIds,
                                                   const std::vector<float> &activities) const;

    AppLogger m_logger;
    DiarizerConfig m_config;
    std::optional<DiarizerModels> m_models;
    SegmentationProcessor m_segmentationProcessor;
    std::optional<EmbeddingExtractor> m_embeddingExtractor;
    AudioValidation m_audioValidation;
    SpeakerManager m_speakerManager;
};
