#pragma once

#include "Platform/ML/MLModelConfiguration.h"
#include "Platform/ML/MLModelDescription.h"
#include "Platform/ML/MLMultiArray.h"
#include "Platform/ML/ModelFolder.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The tensor runtime behind MLModel. Its implementation is
// a module of its own (MLBackendModule loads it on first use), so that a
// process which never touches a model never loads the runtime and the many
// libraries it brings. Only multi-arrays, strings, paths and a model folder's
// checked contents (with its weights file open) cross between the two;
// failures cross as MLModelError.
class MLBackend
{
public:
    // One input of a forward call and the element type its model declares;
    // the backend converts the array when the two differ.
    struct Input
    {
        std::string name;
        MLMultiArray array;
        MLMultiArrayDataType declaredType;
    };

    struct Prediction
    {
        // Every tensor the model returned under a name; the arrays keep the
        // runtime's memory alive.
        std::map<std::string, MLMultiArray> outputs;
        // The bare forward call, without the conversions around it.
        std::chrono::nanoseconds forwardTime{0};
        // The BLAS library's threads for the call's matrix products.
        int productThreads = 1;
    };

    // A loaded model. Forward calls may run from several threads.
    class Model
    {
    public:
        virtual ~Model() = default;
        // Runs the model with `threadCount` intra-op threads on the calling
        // thread for the call alone. Throws MLModelError when the run fails.
        virtual Prediction forward(const std::vector<Input> &inputs, int threadCount) = 0;
    };

    virtual ~MLBackend() = default;

    // Builds the model that `source` (the program the folder names) runs
    // over the folder's checked tensors and parameters; throws MLModelError
    // when the tensors cannot be read or the program does not compile over them.
    virtual std::unique_ptr<Model> load(const ModelFolder::Contents &contents, const std::string &source) const = 0;
    // The process-wide thread settings: one runtime thread (forward calls may
    // raise it for themselves), and `blasThreadCount` threads for the BLAS
    // library's own pool unless the user's environment chose its size.
    virtual void configureThreads(int blasThreadCount) const = 0;
    // The BLAS pool taken down to the calling thread of each product while
    // at least one entry is not yet left; the last leave puts it back (see
    // MLRuntime::CallingThreadProducts).
    virtual void enterCallingThreadProducts() const = 0;
    virtual void leaveCallingThreadProducts() const = 0;
    // The BLAS library's threads for a product started now.
    virtual int productThreads() const = 0;
};

// The one symbol the backend module exports: it returns the module's backend,
// which lives as long as the process.
using MLBackendEntry = MLBackend *(*)();
inline constexpr const char *mlBackendEntryName = "lumoraMLBackend";
