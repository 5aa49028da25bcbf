#pragma once

#include "Platform/ML/MLFeatureProvider.h"
#include "Platform/ML/MLModelConfiguration.h"
#include "Platform/ML/MLModelDescription.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/ML/ModelFolder.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

// A loaded model: a compiled model folder's tensors (see ModelFolder) run by
// the program of Lumora's that the folder names (see MLPrograms).
// Predictions may run from several threads.
class MLModel
{
public:
    // Throws MLModelError when the folder holds no loadable model; its kind
    // says when the folder holds one in the former form.
    static std::shared_ptr<MLModel> load(const std::filesystem::path &location, const MLModelConfiguration &configuration = {});
    // The same, of a folder opened already (reached without following a
    // link): nothing of it is opened by path again.
    static std::shared_ptr<MLModel> load(const ConfinedFolder &folder, const MLModelConfiguration &configuration = {});
    // The same, of the files a weighing inspected (ModelSet::check): what was
    // weighed is what loads.
    static std::shared_ptr<MLModel> load(const ModelFolder::Inspection &inspection, const MLModelConfiguration &configuration = {});
    ~MLModel();
    MLModel(const MLModel &) = delete;
    MLModel &operator=(const MLModel &) = delete;

    const MLModelDescription &modelDescription() const { return m_description; }
    const MLModelConfiguration &configuration() const { return m_configuration; }

    // Runs the model on the declared inputs that the provider answers; the
    // outputs keep the runtime's memory alive for as long as they are held.
    // Throws MLModelError on a missing input or a failing run.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider &input, const MLPredictionOptions &options = {}) const;

    // The tensor bytes that the process's loaded models of the folder hold
    // (the folder as its loads named it): what loading it again would replace.
    static std::uint64_t heldBytes(const std::filesystem::path &folder);

    // Time spent inside the runtime's forward calls since the process started,
    // summed over all models and threads.
    static std::chrono::nanoseconds forwardTime();
    // The BLAS library's threads for the matrix products of the calling
    // thread's last prediction; 0 before its first.
    static int lastProductThreads();

private:
    struct Backend;
    static std::shared_ptr<MLModel> load(ModelFolder::Contents contents, const MLModelConfiguration &configuration);
    MLModel(std::unique_ptr<Backend> backend, MLModelDescription description, MLModelConfiguration configuration,
            std::filesystem::path folder, std::uint64_t tensorBytes);

    std::unique_ptr<Backend> m_backend;
    // Counted in heldBytes() while the model lives.
    std::filesystem::path m_folder;
    std::uint64_t m_tensorBytes = 0;
    MLModelDescription m_description;
    MLModelConfiguration m_configuration;
};
