#include "Platform/Services/X11ScreenGrabber.h"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

namespace {

// Copies 32-bit rows into an image and makes every pixel opaque (the X server
// leaves the fourth byte undefined at depth 24).
Image toImage(const std::uint8_t *data, int width, int height, int sourceStride)
{
    Image image;
    image.width = width;
    image.height = height;
    image.bytesPerRow = width * 4;
    image.pixels.resize(std::size_t(image.bytesPerRow) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        const auto *source = reinterpret_cast<const std::uint32_t *>(data + std::size_t(y) * std::size_t(sourceStride));
        auto *target = reinterpret_cast<std::uint32_t *>(image.row(y));
        for (int x = 0; x < width; ++x)
            target[x] = source[x] | 0xff000000u;
    }
    return image;
}

// A segment the system could not give now (no memory, the system's limit on
// segments reached): memory for ENOMEM, else the system's. The grab falls
// back to images in the reply either way.
FailureCause causeOfSegmentFailure(int errorNumber)
{
    return errorNumber == ENOMEM ? FailureCause::memory : FailureCause::system;
}

} // namespace

// A System V shared-memory segment attached to us and to the X server.
struct X11ScreenGrabber::Segment
{
    xcb_connection_t *connection = nullptr;
    xcb_shm_seg_t id = 0;
    std::uint8_t *address = nullptr;
    std::size_t size = 0;

    ~Segment()
    {
        if (id)
            xcb_shm_detach(connection, id);
        if (address)
            shmdt(address);
    }
};

X11ScreenGrabber::X11ScreenGrabber(std::shared_ptr<X11Connection> connection, bool useSharedMemory)
    : m_connection(std::move(connection)), m_useSharedMemory(useSharedMemory && m_connection->hasExtension(&xcb_shm_id))
{
    checkPixelFormat();
}

X11ScreenGrabber::~X11ScreenGrabber() = default;

void X11ScreenGrabber::checkPixelFormat() const
{
    const xcb_setup_t *setup = xcb_get_setup(m_connection->raw());
    const int depth = m_connection->screen()->root_depth;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == depth && it.data->bits_per_pixel == 32)
            return;
    }
    throw X11Error("The X display does not use 32-bit pixels", FailureCause::content);
}

Image X11ScreenGrabber::grab(int x, int y, int width, int height)
{
    if (width <= 0 || height <= 0)
        throw X11Error("Empty capture rectangle", FailureCause::content);
    if (m_connection->hasError())
        throw X11Error("The connection to the X display was lost");
    if (m_useSharedMemory) {
        try {
            return grabShared(x, y, width, height);
        } catch (const X11Error &) {
            // A server on another machine cannot map our segment: fall back for good.
            if (m_connection->hasError())
                throw;
            m_segment.reset();
            m_useSharedMemory = false;
        }
    }
    return grabPlain(x, y, width, height);
}

Image X11ScreenGrabber::grabShared(int x, int y, int width, int height)
{
    xcb_connection_t *connection = m_connection->raw();
    const std::size_t needed = std::size_t(width) * std::size_t(height) * 4;
    if (!m_segment || m_segment->size < needed) {
        m_segment.reset();
        auto segment = std::make_unique<Segment>();
        segment->connection = connection;
        const int shmId = shmget(IPC_PRIVATE, needed, IPC_CREAT | 0600);
        if (shmId < 0)
            throw X11Error("Could not create a shared-memory segment", causeOfSegmentFailure(errno));
        void *address = shmat(shmId, nullptr, 0);
        if (address == reinterpret_cast<void *>(-1)) {
            const int error = errno;
            shmctl(shmId, IPC_RMID, nullptr);
            throw X11Error("Could not attach a shared-memory segment", causeOfSegmentFailure(error));
        }
        segment->address = static_cast<std::uint8_t *>(address);
        segment->size = needed;
        segment->id = xcb_generate_id(connection);
        X11Reply<xcb_generic_error_t> error(
            xcb_request_check(connection, xcb_shm_attach_checked(connection, segment->id, std::uint32_t(shmId), 0)));
        // Marked for removal at once: the segment goes away with its last user.
        shmctl(shmId, IPC_RMID, nullptr);
        if (error) {
            segment->id = 0;
            throw X11Error("The X server refused the shared-memory segment");
        }
        m_segment = std::move(segment);
    }
    auto cookie = xcb_shm_get_image(connection, m_connection->root(), std::int16_t(x), std::int16_t(y),
                                    std::uint16_t(width), std::uint16_t(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                    m_segment->id, 0);
    xcb_generic_error_t *rawError = nullptr;
    X11Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(connection, cookie, &rawError));
    X11Reply<xcb_generic_error_t> error(rawError);
    if (!reply)
        throw X11Error("The X server did not deliver the screen image");
    return toImage(m_segment->address, width, height, width * 4);
}

Image X11ScreenGrabber::grabPlain(int x, int y, int width, int height)
{
    xcb_connection_t *connection = m_connection->raw();
    auto cookie = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_connection->root(), std::int16_t(x),
                                std::int16_t(y), std::uint16_t(width), std::uint16_t(height), ~0u);
    xcb_generic_error_t *rawError = nullptr;
    X11Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(connection, cookie, &rawError));
    X11Reply<xcb_generic_error_t> error(rawError);
    if (!reply)
        throw X11Error(m_connection->hasError() ? "The connection to the X display was lost"
                                                : "The X server did not deliver the screen image");
    const int length = xcb_get_image_data_length(reply.get());
    if (std::size_t(length) < std::size_t(width) * std::size_t(height) * 4)
        throw X11Error("The X server delivered a short screen image");
    return toImage(xcb_get_image_data(reply.get()), width, height, width * 4);
}
