#include "Sonexa/Diarizer/Extraction/EmbeddingExtractor.h"

#include "Sonexa/Diarizer/Core/DiarizerError.h"
#include "Sonexa/Shared/ANEMemoryUtils.h"
#include "Sonexa/Shared/ZeroCopyDiarizerFeatureProvider.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace {

// Repeats values[0, filled) after themselves until `length` values are filled.
void repeatToFill(float *values, std::int64_t filled, std::int64_t length)
{
    while (filled >= 1 && filled < length) {
        const std::int64_t copy = std::min(length - filled, filled);
        std::memcpy(values + filled, values, static_cast<std::size_t>(copy) * sizeof(float));
        filled += copy;
    }
}

} // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<MLModel> embeddingModel)
    : m_wespeakerModel(std::move(embeddingModel))
    , m_logger("EmbeddingExtractor")
    , m_memoryOptimizer(std::make_shared<ANEMemoryOptimizer>())
{
    // Nothing is said here: the model runs on the processor, and a line that
    // names other hardware would not be true on this machine.
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>> &masks,
                                                                  float minActivityThreshold) const
{
    std::vector<std::vector<float>> embeddings;
    if (masks.empty())
        return embeddings;
    const std::int64_t frames = static_cast<std::int64_t>(masks.front().size());
    const MLMultiArray waveform =
        m_memoryOptimizer->createAlignedArray({3, waveformSamples}, MLMultiArrayDataType::float32);
    const MLMultiArray mask = m_memoryOptimizer->createAlignedArray({3, frames}, MLMultiArrayDataType::float32);

    // Row 0 holds the clip, repeated (never stretched) when it is short.
    const std::int64_t length = static_cast<std::int64_t>(audio.size());
    const std::int64_t copied = std::min(waveformSamples, length);
    m_memoryOptimizer->optimizedCopy(audio.first(static_cast<std::size_t>(copied)), waveform, 0,
                                     ANEMemoryOptimizer::Pad::keep);
    repeatToFill(waveform.data<float>(), copied, waveformSamples);

    // The frames the clip covers, rounded to the nearest.
    const std::int64_t covered = (frames * length + waveformSamples / 2) / waveformSamples;
    const std::int64_t copyLength = std::min(frames, covered);
    const std::size_t maskBytes = static_cast<std::size_t>(ANEMemoryUtils::memoryExtent(mask)) * sizeof(float);

    for (const std::vector<float> &weights : masks) {
        const float activity = std::accumulate(weights.begin(), weights.end(), 0.0f);
        if (activity < minActivityThreshold) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        std::memset(mask.dataPointer(), 0, maskBytes);
        const std::int64_t rowLength = std::min(frames, static_cast<std::int64_t>(weights.size()));
        const std::int64_t filled = std::min(copyLength, rowLength);
        std::copy_n(weights.begin(), filled, mask.data<float>());
        repeatToFill(mask.data<float>(), filled, rowLength);

        const ZeroCopyDiarizerFeatureProvider input(
            {{"waveform", MLFeatureValue(waveform)}, {"mask", MLFeatureValue(mask)}});
        prefetchToNeuralEngine(waveform);
        prefetchToNeuralEngine(mask);
        embeddings.push_back(embeddingOf(*m_wespeakerModel->prediction(input)));
    }
    return embeddings;
}

std::vector<float> EmbeddingExtractor::embeddingOf(const MLFeatureProvider &answer) const
{
    std::vector<float> embedding(embeddingSize, 0.0f);
    const std::optional<MLFeatureValue> feature = answer.featureValue("embedding");
    const std::optional<MLMultiArray> output = feature ? feature->multiArrayValue() : std::nullopt;
    if (!output)
        return embedding;
    // Row 0 of the answer: speaker index 0.
    constexpr std::int64_t speakerIndex = 0;
    try {
        const MLMultiArray row =
            m_memoryOptimizer->createZeroCopyView(*output, {embeddingSize}, speakerIndex * embeddingSize);
        for (std::int64_t i = 0; i < embeddingSize; ++i)
            embedding[static_cast<std::size_t>(i)] = static_cast<float>(row.valueAtOffset(i));
    } catch (const DiarizerError &) {
        // A shorter answer gives what it holds at that offset; the rest stays zero.
        const std::int64_t available = output->count() - speakerIndex * embeddingSize;
        for (std::int64_t i = 0; i < std::min(available, embeddingSize); ++i)
            embedding[static_cast<std::size_t>(i)] = static_cast<float>(output->value(speakerIndex * embeddingSize + i));
    }
    // A voice is a point in the embedding space: a NaN or an infinity in it
    // comes only from broken weights, and would make every voice alike.
    if (!std::all_of(embedding.begin(), embedding.end(), [](float value) { return std::isfinite(value); }))
        throw DiarizerError(DiarizerError::Code::modelOutputNotFinite);
    return embedding;
}
