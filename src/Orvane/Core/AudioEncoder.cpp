#include "Orvane/Core/AudioEncoder.h"

#include "Orvane/Core/AudioEncoderInput.h"
#include "Orvane/Core/StageInterval.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Orvane/Utilities/ModelUtilities.h"
#include "Orvane/Utilities/TaskCancellation.h"
#include "Orvane/Utilities/WhisperError.h"

namespace {
// The stage's output, when the prediction gave it as a multi-array.
std::optional<MLMultiArray> outputFeature(const MLFeatureProvider &output, const char *name)
{
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : std::nullopt;
}
}

std::optional<std::int64_t> AudioEncoder::embedSize() const
{
    return ModelUtilities::getModelOutputDimention(model().get(), "encoder_output_embeds", 1);
}

std::optional<std::int64_t> AudioEncoder::sequenceLength() const
{
    return ModelUtilities::getModelOutputDimention(model().get(), "encoder_output_embeds", 3);
}

std::optional<AudioEncoderOutputType> AudioEncoder::encodeFeatures(const FeatureExtractorOutputType &features)
{
    const MLMultiArray *array = features.multiArray();
    if (!array)
        throw WhisperError(WhisperError::Kind::audioProcessingFailed, "AudioEncoder input must be MLMultiArray");
    auto embeds = encodeFeatures(*array);
    if (!embeds)
        return std::nullopt;
    return AudioEncoderOutputType(std::move(*embeds));
}

std::optional<MLMultiArray> AudioEncoder::encodeFeatures(const MLMultiArray &features)
{
    const std::shared_ptr<MLModel> loaded = model();
    if (!loaded)
        throw WhisperError(WhisperError::Kind::modelsUnavailable, "Models are unavailable");
    TaskCancellation::checkCancellation();
    const StageInterval interval("EncodeAudio", Logging::AudioEncoding::signposter());
    const auto output = WhisperMLModel::prediction(*loaded, AudioEncoderInput(features));
    auto embeds = outputFeature(*output, "encoder_output_embeds");
    // A working encoder gives finite numbers only; broken weights are told
    // here rather than as a window that decodes to nothing.
    if (embeds && !MLMultiArrayExtensions::valueKinds(*embeds).allFinite())
        throw WhisperError::modelOutputNotFinite();
    return embeds;
}
