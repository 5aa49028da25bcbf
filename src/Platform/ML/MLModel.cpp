#include "Platform/ML/MLModel.h"

#include "Platform/ML/MLBackendModule.h"
#include "Platform/ML/MLDictionaryFeatureProvider.h"
#include "Platform/ML/MLPrograms.h"
#include "Platform/ML/MLRuntime.h"
#include "Platform/ML/ModelFolder.h"

#include <atomic>

namespace {

// Summed here rather than in the backend, so that it reads 0 in a process
// that has not loaded the runtime.
std::atomic<std::int64_t> forwardNanoseconds{0};
thread_local int productThreadsOfLastCall = 0;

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
    // The folder is opened once: the former form, the description and the
    // weights file are all read through it, and the tensors through the
    // weights file's descriptor that was checked.
    ModelFolder::Contents contents = ModelFolder::read(location);
    const std::optional<std::string> source = MLPrograms::source(contents.program);
    if (!source)
        throw MLModelError("the model at " + location.string() + " names a program Lumora does not have");
    auto backend = std::make_unique<Backend>(Backend{MLBackendModule::shared().load(contents, *source)});
    return std::shared_ptr<MLModel>(new MLModel(std::move(backend), std::move(contents.description), configuration));
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider &input, const MLPredictionOptions &) const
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
    MLBackend::Prediction result = m_backend->model->forward(inputs, MLRuntime::forwardThreadCount());
    forwardNanoseconds += result.forwardTime.count();
    productThreadsOfLastCall = result.productThreads;

    std::map<std::string, MLFeatureValue> outputs;
    for (auto &[name, array] : result.outputs)
        outputs.emplace(name, MLFeatureValue(std::move(array)));
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(outputs));
}

std::chrono::nanoseconds MLModel::forwardTime()
{
    return std::chrono::nanoseconds(forwardNanoseconds.load());
}

int MLModel::lastProductThreads()
{
    return productThreadsOfLastCall;
}
