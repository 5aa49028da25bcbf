#pragma once

#include "Platform/Core/FailureCause.h"

#include <filesystem>
#include <memory>
#include <string>
#include <stdexcept>

// A library or module that the loader could not open, or that lacks an entry.
// Its cause is its errno's (causeOfErrorNumber): the content's when only a
// change of the program's files mends it (no such file, a folder, a loop, no
// permission, not a library, or no errno at all: no entry, an undefined
// symbol, a bad header), the system's when the system was short of something
// (descriptors, memory, a read) and the same open may succeed later.
class SharedLibraryError : public std::runtime_error, public CausedFailure
{
public:
    using std::runtime_error::runtime_error;
    // With the errno the system's call failed with (0 for none).
    SharedLibraryError(const std::string &what, int errorNumber) : std::runtime_error(what), m_errorNumber(errorNumber)
    {
    }
    FailureCause failureCause() const noexcept override { return causeOfErrorNumber(m_errorNumber); }

    int errorNumber() const noexcept { return m_errorNumber; }

private:
    int m_errorNumber = 0;
};

// A shared library or module opened at run time. Every symbol it needs is
// bound when it opens, its symbols stay out of the process's global scope
// (its copies of the libraries it depends on cannot clash with the
// program's), and its code stays mapped until the process ends even after
// the handle closes, so objects it made may outlive the handle.
class SharedLibrary
{
public:
    // Throws SharedLibraryError with the dynamic loader's words, and the
    // errno they end with.
    explicit SharedLibrary(const std::filesystem::path &file);

    // The folder that holds the program's own modules: "modules" beside the
    // running executable (/proc/self/exe, its links resolved, as the dynamic
    // loader reads $ORIGIN), so that the program and its modules move
    // together. Throws SharedLibraryError when the system cannot tell.
    static std::filesystem::path moduleFolder();

    // Opens the program's module `file` (a name in moduleFolder(), or a path
    // of its own) and returns the address of the function `entryName` it
    // exports; the module stays mapped for the life of the process. Throws
    // SharedLibraryError with the loader's words, or "<file> has no <entry>".
    static void *moduleEntry(const std::filesystem::path &file, const char *entryName);

    // The loaded library that holds `address` (one of its functions), opened
    // again without loading anything; throws SharedLibraryError.
    static SharedLibrary containing(const void *address);

    // The address of a symbol that the library or one of the libraries it
    // depends on exports, or nullptr when none does.
    void *symbol(const char *name) const;

private:
    struct Closer
    {
        void operator()(void *handle) const;
    };
    SharedLibrary() = default;

    std::unique_ptr<void, Closer> m_handle;
};
