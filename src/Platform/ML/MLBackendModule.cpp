#include "Platform/ML/MLBackendModule.h"

#include "Platform/Core/BackendModule.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/ML/MLRuntime.h"

namespace MLBackendModule {

const MLBackend &shared()
{
    const MLBackend &backend = requireModuleBackend<MLModelError, MLBackend>(LUMORA_ML_BACKEND_MODULE,
                                                                             mlBackendEntryName, "the model runtime");
    [[maybe_unused]] static const bool threadsConfigured =
        (backend.configureThreads(MLRuntime::blasThreadCount()), true);
    return backend;
}

} // namespace MLBackendModule
