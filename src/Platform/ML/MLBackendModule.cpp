#include "Platform/ML/MLBackendModule.h"

#include "Platform/ML/MLModelError.h"
#include "Platform/ML/MLRuntime.h"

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
