#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>

class SharedLibraryError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A shared library or module opened at run time. Every symbol it needs is
// bound when it opens, its symbols stay out of the process's global scope
// (its copies of the libraries it depends on cannot clash with the
// program's), and its code stays mapped until the process ends even after
// the handle closes, so objects it made may outlive the handle.
class SharedLibrary
{
public:
    // Throws SharedLibraryError with the dynamic loader's words.
    explicit SharedLibrary(const std::filesystem::path &file);

    // The loaded library that holds `address` (one of its functions), opened
    // again without loading anything; throws SharedLibraryError.
    static SharedLibrary containing(const void *address);

    // Whether a library of that name (a soname such as "libgomp.so.1") is
    // loaded in the process already; loads nothing.
    static bool isLoaded(const char *name);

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
