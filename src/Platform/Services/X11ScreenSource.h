#pragma once

#include "Platform/Services/ScreenSource.h"
#include "Platform/Services/X11Connection.h"

#include <memory>
#include <mutex>
#include <string>

// The displays of an X11 desktop: the RandR monitors of the screen (the whole
// screen when RandR lists none), captured through MIT-SHM by a stream thread.
// A display's identifier is its RandR monitor name atom.
class X11ScreenSource : public ScreenSource
{
public:
    // `display` is an X display name; the DISPLAY variable when empty.
    explicit X11ScreenSource(std::string display = {}, bool useSharedMemory = true);

    std::vector<ScreenDisplay> shareableDisplays() override;
    std::optional<std::uint32_t> mainScreenDisplayID() override;
    std::unique_ptr<DisplayStream> makeStream(const ScreenDisplay &display,
                                              const DisplayStreamConfiguration &configuration, FrameHandler onFrame,
                                              ErrorHandler onError) override;

private:
    // The live connection, reopened after the server went away; throws when none.
    std::shared_ptr<X11Connection> connection();
    std::vector<ScreenDisplay> monitors(X11Connection &connection);

    std::string m_display;
    bool m_useSharedMemory;
    std::mutex m_lock; // guards m_connection
    std::shared_ptr<X11Connection> m_connection;
};
