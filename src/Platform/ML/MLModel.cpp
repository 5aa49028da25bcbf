#include "Platform/ML/MLModel.h"

#include "Platform/ML/MLBackendModule.h"
#include "Platform/ML/MLDictionaryFeatureProvider.h"
#include "Platform/ML/MLRuntime.h"

#include <atomic>

namespace {

constexpr const char *archiveName = "model.pt";

// Summed here rather than in the backend, so that it reads 0 in a process
// that has not loaded the runtime.
std::atomic<std::int64_t> forwardNanoseconds{0};

} // namespace

struct MLModel::Backend
{
    std::unique_ptr<MLBackend::Model> model;
};

MLModel::MLModel(std::unique_ptr<Backend> backend, MLModelDescription description, MLModelConfiguration configuration)
    : m_backend(std::move(backend))
    , m_description(std::move(description))
    , m_configuration(configuration)
{
}

MLModel::~MLModel() = default;

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path &location, const MLModelConfiguration &configuration)
{
    std::error_code error;
    const std::filesystem::path archive = std::filesystem::is_directory(location, error) ? location / archiveName : location;
    if (!std::filesystem::is_regular_file(archive, error))
        throw MLModelError("no model archive at " + archive.string());
    MLBackend::LoadedModel loaded = MLBackendModule::shared().load(archive);
    MLModelDescription description;
    try {
        description = MLModelDescription::fromJSON(loaded.descriptionText);
    } catch (const std::exception &failure) {
        throw MLModelError("the model at " + archive.string() + " has no valid description: " + failure.what());
    }
    auto backend = std::make_unique<Backend>(Backend{std::move(loaded.model)});
    return std::shared_ptr<MLModel>(new MLModel(std::move(backend), std::move(description), configuration));
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider &input, const MLPredictionOptions &options) const
{
    std::vector<MLBackend::Input> inputs;
    inputs.reserve(m_description.inputDescriptionsByName.size());
    for (const auto &[name, feature] : m_description.inputDescriptionsByName) {
        const std::optional<MLFeatureValue> value = input.featureValue(name);
        std::optional<MLMultiArray> array = value ? value->multiArrayValue() : std::nullopt;
        if (!array)
            throw MLModelError("required input feature not passed to the model: " + name);
        inputs.push_back({name, std::move(*array), feature.dataType});
    }
    MLBackend::Prediction result = m_backend->model->forward(inputs, MLRuntime::forwardThreadCount(), options.productThreads);
    forwardNanoseconds += result.forwardTime.count();

    std::map<std::string, MLFeatureValue> outputs;
    for (auto &[name, array] : result.outputs)
        outputs.emplace(name, MLFeatureValue(std::move(array)));
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(outputs));
}

std::chrono::nanoseconds MLModel::forwardTime()
{
    return std::chrono::nanoseconds(forwardNanoseconds.load());
}
