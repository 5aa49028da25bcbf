#pragma once

#include "Orvane/Core/ModelState.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/ML/MLComputeUnits.h"
#include "Platform/ML/MLModel.h"

#include <filesystem>
#include <memory>
#include <mutex>

// How loadModel treats the model it loaded.
enum class PrewarmMode {
    keep,    // keep the loaded model
    prewarm, // only prepare it for these compute units, then drop it (and any earlier one)
};

// The interface of the engine's four model objects: an optional loaded
// model, a blocking load (called off the main thread) and an unload.
class WhisperMLModel
{
public:
    virtual ~WhisperMLModel() = default;

    std::shared_ptr<MLModel> model() const;
    void setModel(std::shared_ptr<MLModel> model);
    ModelState modelState() const { return model() ? ModelState::loaded : ModelState::unloaded; }

    // Loads the compiled model that `checked` inspected, from the files it
    // weighed, with the compute units. A failed load throws the runtime's
    // error and leaves the current model in place.
    virtual void loadModel(const ModelFolder::Inspection &checked, MLComputeUnits computeUnits, PrewarmMode mode);
    // The same of the folder at a path its caller names, inspected first
    // (MLModelError when nothing is there to open).
    void loadModel(const std::filesystem::path &location, MLComputeUnits computeUnits, PrewarmMode mode);
    virtual void unloadModel();

    // One prediction, blocking; throws CancellationError first when the
    // current thread's stop token asks to stop, and the runtime's errors unchanged.
    static std::shared_ptr<MLFeatureProvider> prediction(const MLModel &model, const MLFeatureProvider &input,
                                                         const MLPredictionOptions &options = {});

protected:
    // The inspected folder's model, run by the engine's own program, with the compute
    // units; throws CancellationError first when asked to stop, then the
    // runtime's errors.
    static std::shared_ptr<MLModel> loadFolder(const ModelFolder::Inspection &checked, MLComputeUnits computeUnits);

private:
    mutable std::mutex m_lock; // guards m_model
    std::shared_ptr<MLModel> m_model;
};
