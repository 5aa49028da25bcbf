// The one source file that sees the tensor runtime: model loading, prediction,
// archive writing and process settings. Keeping its headers here keeps the
// rest of the tree quick to compile.
#include "Platform/ML/MLDictionaryFeatureProvider.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLModelWriter.h"
#include "Platform/ML/MLRuntime.h"

#include <torch/script.h>
#include <torch/torch.h>

#include <dlfcn.h>
#include <malloc.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace {

constexpr const char *descriptionFile = "description.json";
constexpr const char *archiveName = "model.pt";
constexpr const char *markerName = "coremldata.bin";

std::atomic<std::int64_t> forwardNanoseconds{0};
std::atomic<int> forwardThreads{MLRuntime::defaultForwardThreadCount()};

// The runtime's threads and the BLAS library's threads take turns within a
// forward call, and idle workers of both spin for a while before they sleep.
// Giving each pool half of the cores keeps one pool's spinning workers off the
// cores that the other's working threads need: on 8 cores the base-sized
// encoder took 0.37 s a window so (2.3 s of CPU), against 0.5 to 1.3 s (4 to
// 10 s of CPU) with both pools on every core.
int halfOfTheCores()
{
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
}

// Raises the calling thread's intra-op thread count for one forward call and
// puts the previous count back afterwards. The runtime parallelises through
// OpenMP, whose thread count is a setting of each calling thread: other
// threads keep theirs, and no thread pool is rebuilt (at::set_num_threads
// would rebuild the runtime's pools and drop its cached kernels each time).
class ForwardThreadScope
{
public:
    explicit ForwardThreadScope(int count)
    {
        // Reading the count lets the runtime apply its process-wide default
        // to this thread first, so that it cannot overwrite ours later.
        if (count <= 1)
            return;
        const int current = at::get_num_threads();
        if (count != current) {
            omp_set_num_threads(count);
            m_restore = current;
        }
    }
    ~ForwardThreadScope()
    {
        if (m_restore)
            omp_set_num_threads(*m_restore);
    }
    ForwardThreadScope(const ForwardThreadScope &) = delete;
    ForwardThreadScope &operator=(const ForwardThreadScope &) = delete;

private:
    std::optional<int> m_restore;
};

c10::ScalarType scalarType(MLMultiArrayDataType type)
{
    switch (type) {
    case MLMultiArrayDataType::float16: return torch::kHalf;
    case MLMultiArrayDataType::float32: return torch::kFloat;
    case MLMultiArrayDataType::int32: return torch::kInt;
    case MLMultiArrayDataType::float64: return torch::kDouble;
    }
    return torch::kFloat;
}

std::optional<MLMultiArrayDataType> dataType(c10::ScalarType type)
{
    switch (type) {
    case torch::kHalf: return MLMultiArrayDataType::float16;
    case torch::kFloat: return MLMultiArrayDataType::float32;
    case torch::kInt: return MLMultiArrayDataType::int32;
    case torch::kDouble: return MLMultiArrayDataType::float64;
    default: return std::nullopt;
    }
}

// A tensor over the array's own memory: no copy, the array stays alive with it.
torch::Tensor tensorView(const MLMultiArray &array)
{
    auto keeper = std::make_shared<MLMultiArray>(array);
    return torch::from_blob(array.dataPointer(), array.shape(), array.strides(),
                            [keeper](void *) mutable { keeper.reset(); },
                            torch::TensorOptions().dtype(scalarType(array.dataType())));
}

// An array over the tensor's memory; the tensor lives as long as the array.
MLMultiArray arrayView(torch::Tensor tensor)
{
    auto type = dataType(tensor.scalar_type());
    if (!type) {
        tensor = tensor.to(torch::kFloat);
        type = MLMultiArrayDataType::float32;
    }
    auto holder = std::make_shared<torch::Tensor>(tensor);
    return MLMultiArray(tensor.data_ptr(), tensor.sizes().vec(), *type, tensor.strides().vec(),
                        [holder](void *) mutable { holder.reset(); });
}

}

struct MLModel::Backend
{
    torch::jit::Module module;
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
    auto backend = std::make_unique<Backend>();
    torch::jit::ExtraFilesMap extra{{descriptionFile, ""}};
    try {
        MLRuntime::configureTorchThreads();
        backend->module = torch::jit::load(archive.string(), torch::kCPU, extra);
        backend->module.eval();
    } catch (const std::exception &failure) {
        throw MLModelError("cannot load the model at " + archive.string() + ": " + failure.what());
    }
    MLModelDescription description;
    try {
        description = MLModelDescription::fromJSON(extra[descriptionFile]);
    } catch (const std::exception &failure) {
        throw MLModelError("the model at " + archive.string() + " has no valid description: " + failure.what());
    }
    return std::shared_ptr<MLModel>(new MLModel(std::move(backend), std::move(description), configuration));
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider &input, const MLPredictionOptions &) const
{
    c10::impl::GenericDict inputs(c10::StringType::get(), c10::TensorType::get());
    for (const auto &[name, feature] : m_description.inputDescriptionsByName) {
        const std::optional<MLFeatureValue> value = input.featureValue(name);
        const std::optional<MLMultiArray> array = value ? value->multiArrayValue() : std::nullopt;
        if (!array)
            throw MLModelError("required input feature not passed to the model: " + name);
        torch::Tensor tensor = tensorView(*array);
        if (array->dataType() != feature.dataType)
            tensor = tensor.to(scalarType(feature.dataType));
        inputs.insert(name, tensor);
    }

    c10::IValue result;
    try {
        c10::InferenceMode inference;
        const ForwardThreadScope threads(forwardThreads.load(std::memory_order_relaxed));
        const auto start = std::chrono::steady_clock::now();
        result = m_backend->module.forward({inputs});
        forwardNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    } catch (const std::exception &failure) {
        throw MLModelError(std::string("prediction failed: ") + failure.what());
    }
    if (!result.isGenericDict())
        throw MLModelError("prediction failed: the model returned no feature dictionary");

    std::map<std::string, MLFeatureValue> outputs;
    for (const auto &entry : result.toGenericDict()) {
        if (!entry.key().isString() || !entry.value().isTensor())
            continue;
        outputs.emplace(entry.key().toStringRef(), MLFeatureValue(arrayView(entry.value().toTensor())));
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(outputs));
}

std::chrono::nanoseconds MLModel::forwardTime()
{
    return std::chrono::nanoseconds(forwardNanoseconds.load());
}

struct MLModelWriter::Module
{
    torch::jit::Module module{"MLModel"};
};

MLModelWriter::MLModelWriter() : m_module(std::make_unique<Module>()) {}
MLModelWriter::~MLModelWriter() = default;

void MLModelWriter::addBuffer(const std::string &name, const MLMultiArray &values)
{
    m_module->module.register_buffer(name, tensorView(values).clone());
}

void MLModelWriter::define(const std::string &source)
{
    try {
        m_module->module.define(source);
    } catch (const std::exception &failure) {
        throw MLModelError(std::string("model source does not compile: ") + failure.what());
    }
}

void MLModelWriter::saveArchive(const std::filesystem::path &file) const
{
    torch::jit::ExtraFilesMap extra{{descriptionFile, m_description.toJSON()}};
    try {
        m_module->module.save(file.string(), extra);
    } catch (const std::exception &failure) {
        throw MLModelError("cannot write the model to " + file.string() + ": " + failure.what());
    }
}

void MLModelWriter::saveCompiledModel(const std::filesystem::path &folder) const
{
    std::filesystem::create_directories(folder);
    saveArchive(folder / archiveName);
    std::ofstream(folder / markerName, std::ios::binary) << "torchscript";
}

namespace MLRuntime {
void configureTorchThreads()
{
    static std::once_flag once;
    std::call_once(once, [] {
        torch::set_num_threads(1);
        // The BLAS library's own pool takes the other half of the cores. It
        // is looked up by name: the system's BLAS may be another library, or
        // single-threaded, and the user's OPENBLAS_NUM_THREADS still wins.
        if (std::getenv("OPENBLAS_NUM_THREADS") || std::getenv("OMP_NUM_THREADS"))
            return;
        using SetThreads = void (*)(int);
        if (const auto setBlasThreads = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads")))
            setBlasThreads(halfOfTheCores());
    });
}

int defaultForwardThreadCount()
{
    return halfOfTheCores();
}

void setForwardThreadCount(int count)
{
    forwardThreads.store(count < 1 ? 1 : count, std::memory_order_relaxed);
}

int forwardThreadCount()
{
    return forwardThreads.load(std::memory_order_relaxed);
}
} // namespace MLRuntime
