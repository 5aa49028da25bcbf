#include "Sonexa/Diarizer/Segmentation/SegmentationProcessor.h"

#include "Sonexa/Diarizer/Core/DiarizerError.h"
#include "Sonexa/Shared/ZeroCopyDiarizerFeatureProvider.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {

// Which local speakers each powerset class makes active.
constexpr std::array<std::array<float, 3>, SegmentationProcessor::classCount> speakersOfClass{{
    {0, 0, 0},
    {1, 0, 0},
    {0, 1, 0},
    {0, 0, 1},
    {1, 1, 0},
    {1, 0, 1},
    {0, 1, 1},
}};

std::size_t bestClass(const std::vector<float> &scores)
{
    std::size_t best = 0;
    for (std::size_t k = 1; k < scores.size(); ++k) {
        if (scores[k] > scores[best])
            best = k;
    }
    return best;
}

// Scores are log-probabilities: -infinity rules a class out, but a
// not-a-number, a +infinity or a frame without one finite score comes only
// from broken weights, and would give every frame the same class.
bool usableScores(const std::vector<float> &scores)
{
    bool anyFinite = false;
    for (const float score : scores) {
        if (std::isnan(score) || score == std::numeric_limits<float>::infinity())
            return false;
        anyFinite = anyFinite || std::isfinite(score);
    }
    return anyFinite;
}

} // namespace

SegmentationProcessor::SegmentationProcessor()
    : m_logger("Segmentation"), m_memoryOptimizer(std::make_shared<ANEMemoryOptimizer>())
{
}

SegmentationProcessor::Result SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const MLModel &segmentationModel,
                                                                 std::int64_t chunkSize) const
{
    const MLMultiArray audio = m_memoryOptimizer->createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
    m_memoryOptimizer->optimizedCopy(audioChunk.first(std::min<std::size_t>(audioChunk.size(), chunkSize)), audio, 0,
                                    ANEMemoryOptimizer::Pad::zeros);
    const ZeroCopyDiarizerFeatureProvider input({{"audio", MLFeatureValue(audio)}});
    prefetchToNeuralEngine(audio);
    std::shared_ptr<MLFeatureProvider> answer = segmentationModel.prediction(input);

    const std::optional<MLFeatureValue> feature = answer->featureValue("segments");
    const std::optional<MLMultiArray> output = feature ? feature->multiArrayValue() : std::nullopt;
    if (!output)
        throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    const auto &shape = output->shape();
    if (shape.size() < 3)
        throw DiarizerError::processingFailed("Segmentation output has " + std::to_string(shape.size())
                                              + " dimensions, expected at least 3");
    if (output->dataType() != MLMultiArrayDataType::float32)
        throw DiarizerError::processingFailed("Segmentation output is " + dataTypeName(output->dataType())
                                              + ", expected float32");
    const std::int64_t frames = shape[1];
    const std::int64_t classes = shape[2];
    if (shape[0] < 1 || frames < 1)
        throw DiarizerError::processingFailed("Segmentation output has no frame");
    if (classes > classCount)
        throw DiarizerError::processingFailed("Segmentation output has " + std::to_string(classes)
                                              + " scores per frame, more than the " + std::to_string(classCount)
                                              + " speaker classes");

    // Batch 0, one row of scores per frame, read through the answer's strides.
    const float *values = output->data<float>();
    const auto &strides = output->strides();
    Segments scores(1, std::vector<std::vector<float>>(static_cast<std::size_t>(frames)));
    for (std::int64_t f = 0; f < frames; ++f) {
        auto &row = scores[0][static_cast<std::size_t>(f)];
        row.resize(static_cast<std::size_t>(classes));
        const float *frame = values + f * strides[1];
        for (std::int64_t k = 0; k < classes; ++k)
            row[static_cast<std::size_t>(k)] = frame[k * strides[2]];
        if (!usableScores(row))
            throw DiarizerError(DiarizerError::Code::modelOutputNotFinite);
    }
    return Result{powersetConversion(scores), std::move(answer)};
}

SegmentationProcessor::Segments SegmentationProcessor::powersetConversion(const Segments &scores) const
{
    std::size_t frames = 0;
    std::optional<std::size_t> width;
    for (const auto &batch : scores) {
        frames = std::max(frames, batch.size());
        for (const auto &row : batch) {
            if (width && *width != row.size())
                throw DiarizerError::processingFailed("Segmentation rows differ in length");
            width = row.size();
        }
    }
    if (width && *width > static_cast<std::size_t>(classCount))
        throw DiarizerError::processingFailed("Segmentation rows hold " + std::to_string(*width)
                                              + " scores, more than the " + std::to_string(classCount)
                                              + " speaker classes");

    Segments result;
    result.reserve(scores.size());
    for (const auto &batch : scores) {
        std::vector<std::vector<float>> rows(batch.size(), std::vector<float>(speakerCount, 0.0f));
        for (std::size_t f = 0; f < batch.size(); ++f) {
            if (batch[f].empty())
                continue;
            const auto &speakers = speakersOfClass[bestClass(batch[f])];
            std::copy(speakers.begin(), speakers.end(), rows[f].begin());
        }
        result.push_back(std::move(rows));
    }
    return result;
}
