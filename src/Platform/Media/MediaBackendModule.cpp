#include "Platform/Media/MediaBackendModule.h"

#include "Platform/Core/BackendModule.h"

namespace MediaBackendModule {

const MediaBackend *open(BackendModule::Failure *failure)
{
    return openModuleBackend<MediaBackend>(LUMORA_MEDIA_BACKEND_MODULE, mediaBackendEntryName, "the media codecs",
                                           failure);
}

} // namespace MediaBackendModule
