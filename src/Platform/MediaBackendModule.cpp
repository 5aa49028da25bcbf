#include "Platform/MediaBackendModule.h"

MediaBackendModule::MediaBackendModule(const std::filesystem::path &file) : m_module(file, mediaBackendEntryName)
{
}

const MediaBackend &MediaBackendModule::sharedBackend()
{
    // The build tree's module; the program runs from its build tree.
    static const MediaBackendModule module(LUMORA_MEDIA_BACKEND_MODULE);
    return module.backend();
}
