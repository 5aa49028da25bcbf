#pragma once

#include "Platform/ML/MLBackend.h"
#include "Platform/ML/SharedLibrary.h"

#include <filesystem>

// The backend module opened: the library and the backend it exports.
class MLBackendModule
{
public:
    // Opens the module at `file`; throws MLModelError with the loader's
    // words when it cannot be opened or exports no backend.
    explicit MLBackendModule(const std::filesystem::path &file);

    const MLBackend &backend() const { return *m_backend; }

    // The backend module of this build, opened by the first call with the
    // runtime's process settings applied; a call after a failed one tries
    // again. Throws MLModelError.
    static const MLBackend &shared();
    // Whether OpenMP's idle threads sleep rather than spin (see
    // MLRuntime::openMPWaitsPassively); false until shared() has opened the module.
    static bool openMPWaitsPassively();

private:
    SharedLibrary m_library;
    const MLBackend *m_backend = nullptr;
};
