#include "Platform/MediaBackendModule.h"

MediaBackendModule::MediaBackendModule(const std::filesystem::path &file) : m_library(file)
{
    const auto entry = reinterpret_cast<MediaBackendEntry>(m_library.symbol(mediaBackendEntryName));
    if (!entry)
        throw SharedLibraryError(file.string() + " has no " + mediaBackendEntryName);
    m_backend = entry();
}

const MediaBackend &MediaBackendModule::sharedBackend()
{
    // The build tree's module; the program runs from its build tree.
    static const MediaBackendModule module(LUMORA_MEDIA_BACKEND_MODULE);
    return module.backend();
}
