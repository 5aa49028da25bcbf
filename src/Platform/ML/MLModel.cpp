#include "Platform/ML/MLModel.h"

#include "Platform/ML/MLBackendModule.h"
#include "Platform/ML/MLDictionaryFeatureProvider.h"
#include "Platform/ML/MLPrograms.h"
#include "Platform/ML/MLRuntime.h"
#include "Platform/ML/ModelFolder.h"

#include <atomic>
#include <map>
#include <mutex>
#include <numeric>

namespace {

// Summed here rather than in the backend, so that it reads 0 in a process
// that has not loaded the runtime.
std::atomic<std::int64_t> forwardNanoseconds{0};
thread_local int productThreadsOfLastCall = 0;

// The tensor bytes the loaded models hold, by folder.
struct HeldBytes
{
    std::mutex lock; // guards `byFolder`
    std::map<std::string, std::uint64_t> byFolder;
};

HeldBytes &heldBytesOfModels()
{
    static HeldBytes held;
    return held;
}

std::string folderKey(const std::filesystem::path &folder)
{
    std::string key = folder.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

std::uint64_t tensorBytesOf(const ModelFolder::Contents &contents)
{
    return std::accumulate(contents.tensors.begin(), contents.tensors.end(), std::uint64_t(0),
                           [](std::uint64_t sum, const ModelFolder::Tensor &tensor) { return sum + tensor.byteCount; });
}

} // namespace

struct MLModel::Backend
{
    std::unique_ptr<MLBackend::Model> model;
};

MLModel::MLModel(std::unique_ptr<Backend> backend, MLModelDescription description, MLModelConfiguration configuration,
                 std::filesystem::path folder, std::uint64_t tensorBytes)
    : m_backend(std::move(backend))
    , m_folder(std::move(folder))
    , m_tensorBytes(tensorBytes)
    , m_description(std::move(description))
    , m_configuration(configuration)
{
    HeldBytes &held = heldBytesOfModels();
    const std::lock_guard guard(held.lock);
    held.byFolder[folderKey(m_folder)] += m_tensorBytes;
}

MLModel::~MLModel()
{
    HeldBytes &held = heldBytesOfModels();
    const std::lock_guard guard(held.lock);
    const auto found = held.byFolder.find(folderKey(m_folder));
    if (found == held.byFolder.end())
        return;
    found->second -= std::min(found->second, m_tensorBytes);
    if (found->second == 0)
        held.byFolder.erase(found);
}

std::uint64_t MLModel::heldBytes(const std::filesystem::path &folder)
{
    HeldBytes &held = heldBytesOfModels();
    const std::lock_guard guard(held.lock);
    const auto found = held.byFolder.find(folderKey(folder));
    return found == held.byFolder.end() ? 0 : found->second;
}

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path &location, const MLModelConfiguration &configuration)
{
    // The folder is opened once: the former form, the description and the
    // weights file are all read through it, and the tensors through the
    // weights file's descriptor that was checked.
    return load(ModelFolder::read(location), configuration);
}

std::shared_ptr<MLModel> MLModel::load(const ConfinedFolder &folder, const MLModelConfiguration &configuration)
{
    return load(ModelFolder::read(folder), configuration);
}

std::shared_ptr<MLModel> MLModel::load(const ModelFolder::Inspection &inspection, const MLModelConfiguration &configuration)
{
    return load(ModelFolder::read(inspection), configuration);
}

std::shared_ptr<MLModel> MLModel::load(ModelFolder::Contents contents, const MLModelConfiguration &configuration)
{
    const std::filesystem::path location = contents.folder;
    const std::optional<std::string> source = MLPrograms::source(contents.program);
    if (!source)
        throw MLModelError("the model at " + location.string() + " names a program Lumora does not have");
    auto backend = std::make_unique<Backend>(Backend{MLBackendModule::shared().load(contents, *source)});
    const std::uint64_t tensorBytes = tensorBytesOf(contents);
    return std::shared_ptr<MLModel>(
        new MLModel(std::move(backend), std::move(contents.description), configuration, location, tensorBytes));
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
