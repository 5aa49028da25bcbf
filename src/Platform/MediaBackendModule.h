#pragma once

#include "Platform/BackendModule.h"
#include "Platform/Media/MediaBackend.h"

#include <filesystem>
#include <string>

// The codec module opened: the library and the backend it exports. The
// program does not link FFmpeg; the module brings it in on the first use of a
// media class, so that start-up never pays for its libraries.
class MediaBackendModule
{
public:
    // Opens the module at `file`; throws SharedLibraryError with the
    // loader's words when it cannot be opened or exports no backend.
    explicit MediaBackendModule(const std::filesystem::path &file);

    const MediaBackend &backend() const { return m_module.backend(); }

    // The codec module of this build, opened by the first call; a call after
    // a failed one tries again. Throws `Error` (the calling class's own error
    // type) with the loader's words when the module cannot be opened.
    template<class Error>
    static const MediaBackend &shared()
    {
        try {
            return sharedBackend();
        } catch (const SharedLibraryError &failure) {
            throw Error(std::string("cannot load the media codecs: ") + failure.what());
        }
    }

private:
    static const MediaBackend &sharedBackend();

    BackendModule<MediaBackend> m_module;
};
