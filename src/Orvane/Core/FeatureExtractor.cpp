#include "Orvane/Core/FeatureExtractor.h"

#include "Orvane/Core/MelSpectrogramInput.h"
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

std::optional<std::int64_t> FeatureExtractor::melCount() const
{
    return ModelUtilities::getModelOutputDimention(model().get(), "melspectrogram_features", 1);
}

std::optional<std::int64_t> FeatureExtractor::windowSamples() const
{
    return ModelUtilities::getModelInputDimention(model().get(), "audio", 0);
}

std::optional<FeatureExtractorOutputType> FeatureExtractor::logMelSpectrogram(const AudioProcessorOutputType &audio)
{
    const MLMultiArray *samples = audio.multiArray();
    if (!samples)
        throw WhisperError(WhisperError::Kind::audioProcessingFailed, "FeatureExtractor input must be MLMultiArray");
    const std::shared_ptr<MLModel> loaded = model();
    if (!loaded)
        throw WhisperError(WhisperError::Kind::modelsUnavailable, "Models are unavailable");
    TaskCancellation::checkCancellation();
    const StageInterval interval("ExtractAudioFeatures", Logging::FeatureExtractor::signposter());
    const auto output = WhisperMLModel::prediction(*loaded, MelSpectrogramInput(*samples));
    auto features = outputFeature(*output, "melspectrogram_features");
    if (!features)
        return std::nullopt;
    // The log-mel of any audio is finite: a NaN or an infinity comes from
    // broken weights.
    if (!MLMultiArrayExtensions::valueKinds(*features).allFinite())
        throw WhisperError::modelOutputNotFinite();
    return FeatureExtractorOutputType(std::move(*features));
}
