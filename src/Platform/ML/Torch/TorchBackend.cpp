// The one source file that sees the tensor runtime: building a model from
// its folder's tensors and its program, prediction and process settings. It builds the backend module that
// MLBackendModule loads on first use; keeping the runtime's headers here keeps
// the rest of the tree quick to compile.
#include "Platform/Core/SharedLibrary.h"
#include "Platform/ML/MLBackend.h"
#include "Platform/ML/MLModelError.h"

#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/script.h>
#include <torch/torch.h>

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern "C" __attribute__((visibility("default"))) MLBackend *lumoraMLBackend();

namespace {

// The most of a failure's words that a message keeps.
constexpr std::size_t longestReason = 400;

std::string withoutSurroundingBlanks(const std::string &line)
{
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// Whether a failure of the runtime's is its allocator out of room: the
// memory's, which may be had later, never the model's. The CPU allocator
// says so in words only ("can't allocate memory"), in a plain c10::Error.
bool isOutOfMemory(const std::exception &failure)
{
    if (dynamic_cast<const std::bad_alloc *>(&failure) || dynamic_cast<const c10::OutOfMemoryError *>(&failure))
        return true;
    const auto *error = dynamic_cast<const c10::Error *>(&failure);
    const std::string text = error ? error->what_without_backtrace() : failure.what();
    return text.find("can't allocate memory") != std::string::npos;
}

// Throws `refusal` carrying `failure`, the runtime's failure being handled,
// so that knownCauseOf() reads the cause of what it was made of; the runtime's
// own memory errors are carried as std::bad_alloc, which says memory
// wherever it is read (the runtime's types are known in this module alone).
[[noreturn]] void throwCarrying(const std::exception &failure, const MLModelError &refusal)
{
    if (isOutOfMemory(failure) && !dynamic_cast<const std::bad_alloc *>(&failure)) {
        try {
            throw std::bad_alloc();
        } catch (const std::bad_alloc &) {
            std::throw_with_nested(refusal);
        }
    }
    std::throw_with_nested(refusal);
}

// What a failure says, in one line, for a message a user may see. The
// library's own errors carry a stack trace after their text, which is left
// out, and the program compiler's and interpreter's an excerpt of the program
// (indented, with a marker under the failing part, "<--- HERE"), a traceback
// through its functions, or both: what the failure says stands unindented
// after the last excerpt or, for a program that does not compile, before the
// first one. The error's kind ("RuntimeError: ") and the compiler's own
// addresses are left out too.
std::string reasonOf(const std::exception &failure)
{
    const auto *error = dynamic_cast<const c10::Error *>(&failure);
    const std::string text = error ? error->what_without_backtrace() : failure.what();
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);

    const auto marker = std::find_if(lines.rbegin(), lines.rend(),
                                     [](const std::string &line) { return line.find("<--- HERE") != std::string::npos; });
    std::vector<std::string> said;
    if (marker != lines.rend()) {
        std::copy_if(marker.base(), lines.end(), std::back_inserter(said),
                     [](const std::string &line) { return !line.empty() && line[0] != ' ' && line[0] != '\t'; });
    }
    if (said.empty()) {
        const auto excerpt = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
            const std::string bare = withoutSurroundingBlanks(line);
            return bare.rfind("File \"", 0) == 0 || bare.rfind("Traceback of TorchScript", 0) == 0;
        });
        said.assign(lines.begin(), excerpt);
    }

    std::string reason;
    for (const std::string &line : said) {
        const std::string bare = withoutSurroundingBlanks(line);
        if (bare.empty() || bare.rfind("The following operation failed in the TorchScript interpreter", 0) == 0)
            continue;
        reason += (reason.empty() ? "" : " ") + bare;
    }
    static const std::regex kind("^[A-Za-z_.]*(Error|Exception): ");
    static const std::regex address(" \\(of Python compilation unit at: 0x[0-9a-f]+\\)");
    reason = std::regex_replace(std::regex_replace(reason, kind, ""), address, "");
    while (!reason.empty() && (reason.back() == ':' || reason.back() == ' '))
        reason.pop_back();
    if (reason.empty())
        return "the runtime gave no reason";
    return reason.size() > longestReason ? reason.substr(0, longestReason) + "..." : reason;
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

// The BLAS library's pool size, one process-wide setting of the library,
// and its only owner here: while at least one entry has not left, products
// run on their calling thread alone; the last leave puts the pool's size back.
class BlasThreads
{
public:
    using SetThreads = void (*)(int);
    using GetThreads = int (*)();

    // The library's setter and getter, and the pool's size; 0 keeps the
    // size the library read from the user's environment.
    void configure(SetThreads set, GetThreads get, int poolSize)
    {
        const std::lock_guard guard(m_lock);
        m_set = set;
        m_get = get;
        m_poolSize = poolSize > 0 ? poolSize : get();
        m_set(m_callingThreadCalls > 0 ? 1 : m_poolSize);
    }

    void enterCallingThreadOnly()
    {
        const std::lock_guard guard(m_lock);
        if (m_callingThreadCalls++ == 0 && m_set)
            m_set(1);
    }

    void leaveCallingThreadOnly()
    {
        const std::lock_guard guard(m_lock);
        if (--m_callingThreadCalls == 0 && m_set)
            m_set(m_poolSize);
    }

    // 1 without the library's getter: a BLAS library it was not found in
    // does its products on the calling thread.
    int current()
    {
        const std::lock_guard guard(m_lock);
        return m_get ? m_get() : 1;
    }

private:
    std::mutex m_lock; // guards the members below and the library's setting
    SetThreads m_set = nullptr;
    GetThreads m_get = nullptr;
    int m_poolSize = 1;
    int m_callingThreadCalls = 0;
};

BlasThreads &blasThreads()
{
    static BlasThreads threads;
    return threads;
}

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

class TorchModel final : public MLBackend::Model
{
public:
    explicit TorchModel(torch::jit::Module module) : m_module(std::move(module)) {}

    MLBackend::Prediction forward(const std::vector<MLBackend::Input> &inputs, int threadCount) override
    {
        c10::impl::GenericDict arguments(c10::StringType::get(), c10::TensorType::get());
        for (const MLBackend::Input &input : inputs) {
            torch::Tensor tensor = tensorView(input.array);
            if (input.array.dataType() != input.declaredType)
                tensor = tensor.to(scalarType(input.declaredType));
            arguments.insert(input.name, tensor);
        }

        MLBackend::Prediction prediction;
        c10::IValue result;
        try {
            c10::InferenceMode inference;
            // The program runs as it was compiled, without the graph
            // executor's optimising passes: they profile the first call and
            // rebuild the graph at the second, which then cost twice a warm
            // window's time, at the second job after every load; the passes
            // bring nothing to a program whose time is in its products, and
            // without them every call rounds alike. A setting of the
            // calling thread, for this call.
            const torch::jit::GraphOptimizerEnabledGuard asCompiled(false);
            const ForwardThreadScope threads(threadCount);
            prediction.productThreads = blasThreads().current();
            const auto start = std::chrono::steady_clock::now();
            result = m_module.forward({arguments});
            prediction.forwardTime = std::chrono::steady_clock::now() - start;
        } catch (const std::exception &failure) {
            throwCarrying(failure, MLModelError(std::string("prediction failed: ") + reasonOf(failure)));
        }
        if (!result.isGenericDict())
            throw MLModelError("prediction failed: the model returned no feature dictionary");

        for (const auto &entry : result.toGenericDict()) {
            if (!entry.key().isString() || !entry.value().isTensor())
                continue;
            prediction.outputs.emplace(entry.key().toStringRef(), arrayView(entry.value().toTensor()));
        }
        return prediction;
    }

private:
    torch::jit::Module m_module;
};

class TorchBackend final : public MLBackend
{
public:
    std::unique_ptr<Model> load(const ModelFolder::Contents &contents, const std::string &source) const override
    {
        try {
            torch::jit::Module module("MLModel");
            // Through the weights file that was checked, never a second open of its path.
            for (const ModelFolder::Tensor &entry : contents.tensors) {
                torch::Tensor tensor = torch::empty(entry.shape, torch::TensorOptions().dtype(scalarType(entry.dataType)));
                ModelFolder::readTensor(contents, entry, tensor.data_ptr());
                module.register_buffer(entry.name, std::move(tensor));
            }
            for (const auto &[name, value] : contents.parameters)
                module.register_attribute(name, c10::IntType::get(), c10::IValue(value));
            module.define(source);
            return std::make_unique<TorchModel>(std::move(module));
        } catch (const MLModelError &) {
            throw;
        } catch (const std::exception &failure) {
            throwCarrying(failure, MLModelError("cannot load the model at " + contents.folder.string() + ": " + reasonOf(failure)));
        }
    }

    void configureThreads(int blasThreadCount) const override
    {
        torch::set_num_threads(1);
        // The BLAS library's own pool does the matrix products. It is looked
        // up by name among the libraries this module brought (they stay out
        // of the global scope): the system's BLAS may be another library, or
        // single-threaded. The user's OPENBLAS_NUM_THREADS still sizes the pool.
        const bool chosenByUser = std::getenv("OPENBLAS_NUM_THREADS") || std::getenv("OMP_NUM_THREADS");
        const int poolSize = chosenByUser ? 0 : blasThreadCount;
        try {
            const SharedLibrary self = SharedLibrary::containing(reinterpret_cast<const void *>(&lumoraMLBackend));
            const auto set = reinterpret_cast<BlasThreads::SetThreads>(self.symbol("openblas_set_num_threads"));
            const auto get = reinterpret_cast<BlasThreads::GetThreads>(self.symbol("openblas_get_num_threads"));
            if (set && get)
                blasThreads().configure(set, get, poolSize);
        } catch (const SharedLibraryError &) {
            // Without the module's own handle the BLAS library keeps its default.
        }
    }

    void enterCallingThreadProducts() const override { blasThreads().enterCallingThreadOnly(); }
    void leaveCallingThreadProducts() const override { blasThreads().leaveCallingThreadOnly(); }
    int productThreads() const override { return blasThreads().current(); }
};

} // namespace

MLBackend *lumoraMLBackend()
{
    static TorchBackend backend;
    return &backend;
}
