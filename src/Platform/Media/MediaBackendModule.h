#pragma once

#include "Platform/Core/BackendModule.h"
#include "Platform/Media/MediaBackend.h"

// The program does not link FFmpeg: the codec module brings it in on the first
// use of a media class, so that start-up never pays for its libraries.
namespace MediaBackendModule {

// The codec module, opened by the first call (BackendModule.h). Nothing when
// it cannot be opened, and then `failure` (when given) receives why.
const MediaBackend *open(BackendModule::Failure *failure);

// The same, throwing `Error` (the calling class's own error type) with the
// loader's words, and its failure within, when the module cannot be opened.
template<class Error>
const MediaBackend &shared()
{
    BackendModule::Failure failure;
    if (const MediaBackend *backend = open(&failure))
        return *backend;
    throwModuleFailure<Error>(failure);
}

} // namespace MediaBackendModule
