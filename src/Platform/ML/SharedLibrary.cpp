#include "Platform/ML/SharedLibrary.h"

#include <dlfcn.h>

#include <string>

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

bool SharedLibrary::isLoaded(const char *name)
{
    const std::unique_ptr<void, Closer> handle(::dlopen(name, RTLD_LAZY | RTLD_NOLOAD));
    return handle != nullptr;
}

void *SharedLibrary::symbol(const char *name) const
{
    return ::dlsym(m_handle.get(), name);
}
