#pragma once

#include <string>
#include <string_view>

// The program's one loader of its modules. A module of ours holds a C library
// that only some paths need and is opened with the run-time loader when the
// first of them runs, so that start-up does not map that library and the ones
// it brings. It exports one function, named `entryName`, that returns its
// backend: an object that lives as long as the process, behind an interface
// of the calling layer's own types.
//
// Modules are kept by file name (a name in SharedLibrary::moduleFolder()) and
// entry.
// The first call for a module opens it, and what came of that, the backend or
// the failure in the loader's words, is the answer to every later call for the
// rest of the process. A failed open is not tried again: nothing puts a module
// into a running program's folder, and the paths that use one run on every
// frame, buffer or request, which would each open it and say why it failed
// again. Any thread; a first open blocks only the callers of that module.
namespace BackendModule {

// Calls a module's entry, given as the address the loader found, with its own type.
using EntryCall = const void *(*)(void *entry);
template<class Backend>
const void *callEntry(void *entry)
{
    return reinterpret_cast<const Backend *(*)()>(entry)();
}

// The backend of module `file`, or nothing with "cannot load <what>: <the
// loader's words>" in `failure` (when given). With a `logCategory`, the
// failure is said in the log too, once, by the call that opened the module.
const void *open(const char *file, const char *entryName, EntryCall callEntry, std::string_view what,
                 std::string *failure, std::string_view logCategory = {});

} // namespace BackendModule

// The same, typed: nothing when the module cannot be opened, with the words in
// `failure`. For a path that reports the failure itself.
template<class Backend>
const Backend *openModuleBackend(const char *file, const char *entryName, std::string_view what, std::string *failure)
{
    return static_cast<const Backend *>(
        BackendModule::open(file, entryName, &BackendModule::callEntry<Backend>, what, failure));
}

// For a path that cannot go on without the module: throws `Error`, made from
// those words, when it cannot be opened.
template<class Error, class Backend>
const Backend &requireModuleBackend(const char *file, const char *entryName, std::string_view what)
{
    std::string failure;
    if (const Backend *backend = openModuleBackend<Backend>(file, entryName, what, &failure))
        return *backend;
    throw Error(failure);
}

// For a path that goes on without the module: its failure is said once in the
// log under `category`.
template<class Backend>
const Backend *openModuleBackendOrLog(const char *file, const char *entryName, std::string_view what,
                                      std::string_view category)
{
    return static_cast<const Backend *>(
        BackendModule::open(file, entryName, &BackendModule::callEntry<Backend>, what, nullptr, category));
}
