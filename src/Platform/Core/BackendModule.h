#pragma once

#include "Platform/Core/SharedLibrary.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

// The program's one loader of its modules. A module of ours holds a C library
// that only some paths need and is opened with the run-time loader when the
// first of them runs, so that start-up does not map that library and the ones
// it brings. It exports one function, named `entryName`, that returns its
// backend: an object that lives as long as the process, behind an interface
// of the calling layer's own types.
//
// Modules are kept by file name (a name in SharedLibrary::moduleFolder()) and
// entry.
// The first call for a module opens it. A backend, once had, is the answer to
// every later call for the rest of the process, and so is a failure that only
// a change of the program's files mends (no such file, no entry, an undefined
// symbol: the content's cause, as SharedLibraryError says it): nothing puts a
// module into a running program's folder, and the paths that use one run on
// every frame, buffer or request. A failure of the moment (too many open
// files, no memory, a read error: the system's cause) is the answer to that
// call alone: the next call opens the module again, which costs the system
// little while it fails, so a module short of descriptors for a while is had
// once they are back. A failure is said in the log once for each wording.
// Any thread; an open blocks only the callers of that module.
namespace BackendModule {

// Calls a module's entry, given as the address the loader found, with its own type.
using EntryCall = const void *(*)(void *entry);
template<class Backend>
const void *callEntry(void *entry)
{
    return reinterpret_cast<const Backend *(*)()>(entry)();
}

// Why a module could not be opened: "cannot load <what>: <the loader's
// words>", and the loader's failure itself (SharedLibraryError), which says
// its cause.
struct Failure
{
    std::string words;
    std::exception_ptr loaderFailure;
};

// The backend of module `file`, or nothing with why in `failure` (when
// given). With a `logCategory`, the failure is said in the log too, once for
// each wording.
const void *open(const char *file, const char *entryName, EntryCall callEntry, std::string_view what,
                 Failure *failure, std::string_view logCategory = {});

} // namespace BackendModule

// The same, typed: nothing when the module cannot be opened, with why in
// `failure`. For a path that reports the failure itself.
template<class Backend>
const Backend *openModuleBackend(const char *file, const char *entryName, std::string_view what,
                                 BackendModule::Failure *failure)
{
    return static_cast<const Backend *>(
        BackendModule::open(file, entryName, &BackendModule::callEntry<Backend>, what, failure));
}

// The same, with the words alone in `failure`.
template<class Backend>
const Backend *openModuleBackend(const char *file, const char *entryName, std::string_view what, std::string *failure)
{
    BackendModule::Failure why;
    const Backend *backend = openModuleBackend<Backend>(file, entryName, what, &why);
    if (!backend && failure)
        *failure = std::move(why.words);
    return backend;
}

// Throws `Error` made from a module's words, carrying the loader's own
// failure (SharedLibraryError) nested within it, so that what catches it
// reads the cause of a module that could not be opened, whatever `Error`'s
// own says.
template<class Error>
[[noreturn]] void throwModuleFailure(const BackendModule::Failure &failure)
{
    if (!failure.loaderFailure)
        throw Error(failure.words);
    try {
        std::rethrow_exception(failure.loaderFailure);
    } catch (...) {
        std::throw_with_nested(Error(failure.words));
    }
}

// For a path that cannot go on without the module: throws `Error`, made from
// those words and carrying the loader's failure, when it cannot be opened.
template<class Error, class Backend>
const Backend &requireModuleBackend(const char *file, const char *entryName, std::string_view what)
{
    BackendModule::Failure failure;
    if (const Backend *backend = openModuleBackend<Backend>(file, entryName, what, &failure))
        return *backend;
    throwModuleFailure<Error>(failure);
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
