#include "Platform/Core/SharedLibrary.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

namespace {

std::string loaderError(const std::string &fallback)
{
    const char *reason = ::dlerror();
    return reason ? reason : fallback;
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
        throw SharedLibraryError(loaderError("cannot open " + file.string()));
}

std::filesystem::path SharedLibrary::moduleFolder()
{
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        throw SharedLibraryError("cannot find the program's own file: " + error.message());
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
        throw SharedLibraryError(loaderError(std::string(info.dli_fname) + " is not loaded"));
    return library;
}

void *SharedLibrary::symbol(const char *name) const
{
    return ::dlsym(m_handle.get(), name);
}
