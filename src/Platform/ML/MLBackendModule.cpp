#include "Platform/ML/MLBackendModule.h"

#include "Platform/ML/MLModelError.h"
#include "Platform/ML/MLRuntime.h"

#include <atomic>
#include <cstdlib>
#include <strings.h>

namespace {

SharedLibrary openLibrary(const std::filesystem::path &file)
{
    try {
        return SharedLibrary(file);
    } catch (const SharedLibraryError &failure) {
        throw MLModelError(std::string("cannot load the model runtime: ") + failure.what());
    }
}

bool equalsPassive(const char *value)
{
    return value && ::strcasecmp(value, "passive") == 0;
}

// Set by openSharedModule(), under the initialisation guard of shared().
std::atomic<bool> openMPPassive{false};

MLBackendModule openSharedModule()
{
    // After each matrix product the BLAS library's idle workers spin for 2^28
    // cycles (about a tenth of a second) before they sleep, so they spin
    // through the whole forward call and take cores from the rest of the
    // process and the machine. 2^4 cycles lets them sleep at once; waking
    // them costs a few microseconds per product. The library reads the
    // setting once, when the module brings it in, so it is set just before;
    // a user's own setting wins. The same for OpenMP's idle threads, which
    // only a host's higher forward count starts; OpenMP reads its setting
    // when it starts, which may have been before this (see
    // MLRuntime::openMPWaitsPassively). The environment is written only
    // here, once, under the initialisation guard of shared().
    ::setenv("OPENBLAS_THREAD_TIMEOUT", "4", 0);
    const char *policyAtStart = std::getenv("OMP_WAIT_POLICY");
    const bool openMPStarted = SharedLibrary::isLoaded("libgomp.so.1");
    ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
    MLBackendModule module(LUMORA_ML_BACKEND_MODULE);
    openMPPassive = openMPStarted ? equalsPassive(policyAtStart) : equalsPassive(std::getenv("OMP_WAIT_POLICY"));
    module.backend().configureThreads(MLRuntime::blasThreadCount());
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

bool MLBackendModule::openMPWaitsPassively()
{
    return openMPPassive;
}

const MLBackend &MLBackendModule::shared()
{
    // The build tree's module; the program runs from its build tree.
    static const MLBackendModule module = openSharedModule();
    return module.backend();
}
