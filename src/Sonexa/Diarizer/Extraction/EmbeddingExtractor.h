#pragma once

#include "Platform/ML/MLModel.h"
#include "Sonexa/Shared/ANEMemoryOptimizer.h"
#include "Sonexa/Shared/AppLogger.h"

#include <memory>
#include <span>
#include <vector>

// Runs the speaker-embedding model once per local speaker of a chunk, with
// that speaker's frame mask, and returns one 256-value embedding each.
class EmbeddingExtractor
{
public:
    static constexpr std::int64_t waveformSamples = 160000;
    static constexpr std::int64_t embeddingSize = 256;

    explicit EmbeddingExtractor(std::shared_ptr<MLModel> embeddingModel);

    // One embedding per mask, in mask order, as the model gave it (row 0 of
    // "embedding"). The audio goes in as "waveform" [3, 160000] (a short clip
    // repeated to fill row 0), each mask as row 0 of "mask" [3, M] with M the
    // first mask's length. A mask summing below `minActivityThreshold`, or an
    // answer without "embedding", gives 256 zeros. Throws DiarizerError
    // memoryAllocationFailed or the model's error.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>> &masks,
                                                  float minActivityThreshold) const;

    const std::shared_ptr<MLModel> &wespeakerModel() const { return m_wespeakerModel; }

private:
    std::vector<float> embeddingOf(const MLFeatureProvider &answer) const;

    std::shared_ptr<MLModel> m_wespeakerModel;
    AppLogger m_logger;
    std::shared_ptr<ANEMemoryOptimizer> m_memoryOptimizer;
};
