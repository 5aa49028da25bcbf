#pragma once

#include "Platform/Console.h"
#include "Platform/ML/SharedLibrary.h"

#include <filesystem>
#include <string>
#include <string_view>

// A module of ours that holds a C library only some paths need, opened with
// the run-time loader when the first of them runs, so that start-up does not
// map that library and the ones it brings. The module exports one function,
// named `entryName`, that returns its backend: an object that lives as long as
// the process, behind an interface of the calling layer's own types.
template<class Backend>
class BackendModule
{
public:
    using Entry = const Backend *(*)();

    // Opens the module at `file`; throws SharedLibraryError with the loader's
    // words when it cannot be opened or exports no such entry.
    BackendModule(const std::filesystem::path &file, const char *entryName) : m_library(file)
    {
        const auto entry = reinterpret_cast<Entry>(m_library.symbol(entryName));
        if (!entry)
            throw SharedLibraryError(file.string() + " has no " + entryName);
        m_backend = entry();
    }

    const Backend &backend() const { return *m_backend; }

private:
    SharedLibrary m_library;
    const Backend *m_backend = nullptr;
};

// The backend of the module at `file`, opened by the first call and kept for
// the life of the process; a call after a failed one tries again. Nothing when
// it cannot be opened, with "cannot load <what>: <the loader's words>" in
// `failure`.
template<class Backend>
const Backend *openModuleBackend(const char *file, const char *entryName, std::string_view what, std::string *failure)
{
    try {
        static const BackendModule<Backend> module(file, entryName);
        return &module.backend();
    } catch (const SharedLibraryError &error) {
        if (failure)
            *failure = "cannot load " + std::string(what) + ": " + error.what();
        return nullptr;
    }
}

// The same for a path that cannot go on without the module: throws `Error`,
// made from those words, when it cannot be opened.
template<class Error, class Backend>
const Backend &requireModuleBackend(const char *file, const char *entryName, std::string_view what)
{
    std::string failure;
    if (const Backend *backend = openModuleBackend<Backend>(file, entryName, what, &failure))
        return *backend;
    throw Error(failure);
}

// The same for a path that goes on without the module: its failure is said
// in the log under `category`.
template<class Backend>
const Backend *openModuleBackendOrLog(const char *file, const char *entryName, std::string_view what,
                                      std::string_view category)
{
    std::string failure;
    const Backend *backend = openModuleBackend<Backend>(file, entryName, what, &failure);
    if (!backend)
        Console::log(category, failure);
    return backend;
}
