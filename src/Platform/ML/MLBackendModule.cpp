#include "Platform/ML/MLBackendModule.h"

#include "Platform/ML/MLModelError.h"
#include "Platform/ML/MLRuntime.h"

#include <cstdlib>

namespace {

SharedLibrary openLibrary(const std::filesystem::path &file)
{
    try {
        return SharedLibrary(file);
    } catch (const SharedLibraryError &failure) {
        throw MLModelError(std::string("cannot load the model runtime: ") + failure.what());
    }
}

MLBackendModule openSharedModule()
{
    // After each matrix product the BLAS library's idle workers spin for 2^28
    // cycles (about a tenth of a second) before they sleep, so they spin
    // through the whole forward call and take cores from the runtime's own
    // threads and from the rest of the process, all the more on a busy
    // machine. 2^4 cycles lets them sleep at once; waking them costs a few
    // microseconds per product. The library reads the setting once, when the
    // module brings it in, so it is set just before; a user's own setting
    // wins. The environment is written only here, once, under the
    // initialisation guard of shared().
    ::setenv("OPENBLAS_THREAD_TIMEOUT", "4", 0);
    MLBackendModule module(LUMORA_ML_BACKEND_MODULE);
    module.backend().configureThreads(MLRuntime::defaultForwardThreadCount());
    return module;
}

} // namespace

MLBackendModule::MLBackendModule(const std::filesystem::path &file) : m_library(openLibrary(file))
{
    const auto entry = reinterpret_cast<MLBackendEntry>(m_library.symbol(mlBackendEntryName));
    if (!entry)
        throw MLModelError("cannot load the model runtime: " + file.string() + " has no " + mlBackendEntryName);
    m_backend = entry();
}

const MLBackend &MLBackendModule::shared()
{
    // The build tree's module; the program runs from its build tree.
    static const MLBackendModule module = openSharedModule();
    return module.backend();
}
