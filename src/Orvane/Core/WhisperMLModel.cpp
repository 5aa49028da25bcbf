#include "Orvane/Core/WhisperMLModel.h"

#include "Orvane/Core/OrvanePrograms.h"
#include "Orvane/Utilities/TaskCancellation.h"

std::shared_ptr<MLModel> WhisperMLModel::model() const
{
    std::lock_guard guard(m_lock);
    return m_model;
}

void WhisperMLModel::setModel(std::shared_ptr<MLModel> model)
{
    std::lock_guard guard(m_lock);
    m_model = std::move(model);
}

std::shared_ptr<MLModel> WhisperMLModel::loadFolder(const ModelFolder::Inspection &checked, MLComputeUnits computeUnits)
{
    TaskCancellation::checkCancellation();
    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    OrvanePrograms::install();
    return MLModel::load(checked, configuration);
}

void WhisperMLModel::loadModel(const ModelFolder::Inspection &checked, MLComputeUnits computeUnits, PrewarmMode mode)
{
    std::shared_ptr<MLModel> loaded = loadFolder(checked, computeUnits);
    setModel(mode == PrewarmMode::prewarm ? nullptr : std::move(loaded));
}

void WhisperMLModel::loadModel(const std::filesystem::path &location, MLComputeUnits computeUnits, PrewarmMode mode)
{
    OrvanePrograms::install();
    loadModel(ModelFolder::inspect(location, std::nullopt), computeUnits, mode);
}

void WhisperMLModel::unloadModel()
{
    setModel(nullptr);
}

std::shared_ptr<MLFeatureProvider> WhisperMLModel::prediction(const MLModel &model, const MLFeatureProvider &input,
                                                              const MLPredictionOptions &options)
{
    TaskCancellation::checkCancellation();
    return model.prediction(input, options);
}
