#pragma once

#include "Platform/ML/MLFeatureProvider.h"
#include "Platform/ML/MLModel.h"
#include "Sonexa/Shared/ANEMemoryOptimizer.h"
#include "Sonexa/Shared/AppLogger.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// Runs the segmentation model on one chunk and decodes its powerset answer
// into the activity of three local speakers per frame.
class SegmentationProcessor
{
public:
    // [batch][frame][speaker], each value 0 or 1.
    using Segments = std::vector<std::vector<std::vector<float>>>;

    struct Result
    {
        Segments segments;
        std::shared_ptr<MLFeatureProvider> featureProvider; // the model's answer
    };

    // The local speakers of each powerset class: 0 none, 1 to 3 one each,
    // 4 {0, 1}, 5 {0, 2}, 6 {1, 2}.
    static constexpr int classCount = 7;
    static constexpr int speakerCount = 3;

    SegmentationProcessor();

    // Feeds the first `chunkSize` samples (zeros after a short chunk) to the
    // model as "audio" [1, 1, chunkSize] and decodes its "segments" [1, F, K].
    // Throws DiarizerError processingFailed when the answer has no "segments"
    // or an unusable one (fewer than three dimensions, no frame, more scores
    // than classes, not float32), memoryAllocationFailed, or the model's error.
    Result getSegments(std::span<const float> audioChunk, const MLModel &segmentationModel,
                       std::int64_t chunkSize) const;

    // Powerset decoding of [batch][frame][score] rows: each frame's best class
    // (the lowest of equal scores) becomes its speakers' 1.0. Throws
    // processingFailed for rows of unequal length or more scores than classes.
    Segments powersetConversion(const Segments &scores) const;

private:
    AppLogger m_logger;
    std::shared_ptr<ANEMemoryOptimizer> m_memoryOptimizer;
};
