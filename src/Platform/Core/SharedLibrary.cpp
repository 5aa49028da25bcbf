#include "Platform/Core/SharedLibrary.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>

#include <string>
#include <string_view>
#include <system_error>

namespace {

// The errno whose words end the loader's, or 0. The loader gives words, not
// the errno: when a call of the system's failed they end in ": " and that
// errno's description, in the process's language as strerror gives it.
int errorNumberEnding(std::string_view words)
{
    // The highest errno Linux has is well below this.
    constexpr int errorNumberBound = 200;
    char buffer[256];
    for (int errorNumber = 1; errorNumber < errorNumberBound; ++errorNumber) {
        const std::string_view description = ::strerror_r(errorNumber, buffer, sizeof buffer);
        if (words.size() > description.size() + 2 && words.ends_with(description)
            && words.substr(words.size() - description.size() - 2, 2) == ": ")
            return errorNumber;
    }
    return 0;
}

SharedLibraryError loaderError(const std::string &fallback)
{
    const char *reason = ::dlerror();
    const std::string words = reason ? reason : fallback;
    return SharedLibraryError(words, errorNumberEnding(words));
}

} // namespace

void SharedLibrary::Closer::operator()(void *handle) const
{
    ::dlclose(handle);
}

SharedLibrary::SharedLibrary(const std::filesystem::path &file)
    : m_handle(::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE))
{
    if (!m_handle)
        throw loaderError("cannot open " + file.string());
}

std::filesystem::path SharedLibrary::moduleFolder()
{
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        throw SharedLibraryError("cannot find the program's own file: " + error.message(), error.value());
    return executable.parent_path() / "modules";
}

void *SharedLibrary::moduleEntry(const std::filesystem::path &file, const char *entryName)
{
    const std::filesystem::path path = moduleFolder() / file;
    const SharedLibrary module(path);
    void *entry = module.symbol(entryName);
    if (!entry)
        throw SharedLibraryError(path.string() + " has no " + entryName);
    return entry;
}

SharedLibrary SharedLibrary::containing(const void *address)
{
    Dl_info info{};
    if (!::dladdr(address, &info) || !info.dli_fname)
        throw SharedLibraryError("no loaded library holds the address");
    SharedLibrary library;
    library.m_handle.reset(::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD));
    if (!library.m_handle)
        throw loaderError(std::string(info.dli_fname) + " is not loaded");
    return library;
}

void *SharedLibrary::symbol(const char *name) const
{
    return ::dlsym(m_handle.get(), name);
}
