#pragma once

#include "Platform/Core/FailureCause.h"
#include "Platform/Media/Image.h"
#include "Platform/Services/X11Connection.h"

#include <memory>
#include <stdexcept>

// A failure of the X server or of the connection to it, with a plain English
// text. Its cause is the system's unless the thrower says otherwise: a server
// that failed now, or a connection lost, may answer later.
class X11Error : public CausedError
{
public:
    explicit X11Error(const std::string &what, FailureCause cause = FailureCause::system) : CausedError(what, cause) {}
};

// Copies rectangles of the root window into images. With MIT-SHM the server
// writes the pixels into a shared segment (no socket copy); without it, or when
// the server refuses the segment, the pixels come in the reply.
// One grabber is used by one thread at a time.
class X11ScreenGrabber
{
public:
    explicit X11ScreenGrabber(std::shared_ptr<X11Connection> connection, bool useSharedMemory = true);
    ~X11ScreenGrabber();
    X11ScreenGrabber(const X11ScreenGrabber &) = delete;
    X11ScreenGrabber &operator=(const X11ScreenGrabber &) = delete;

    // The pixels of the rectangle in root coordinates, opaque BGRA. Throws X11Error.
    Image grab(int x, int y, int width, int height);

    bool usesSharedMemory() const { return m_useSharedMemory; }

private:
    struct Segment;
    Image grabShared(int x, int y, int width, int height);
    Image grabPlain(int x, int y, int width, int height);
    void checkPixelFormat() const;

    std::shared_ptr<X11Connection> m_connection;
    bool m_useSharedMemory;
    std::unique_ptr<Segment> m_segment;
};
