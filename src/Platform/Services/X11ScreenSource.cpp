#include "Platform/Services/X11ScreenSource.h"

#include "Platform/Core/CaughtTask.h"
#include "Platform/Services/X11ScreenGrabber.h"

#include <condition_variable>
#include <thread>
#include <xcb/randr.h>

namespace {

// Grabs the display once per interval on a thread of its own and hands each
// frame to the handler; an X failure ends the stream through the error handler.
class X11DisplayStream : public DisplayStream
{
public:
    X11DisplayStream(std::shared_ptr<X11Connection> connection, bool useSharedMemory, const ScreenDisplay &display,
                     const DisplayStreamConfiguration &configuration, ScreenSource::FrameHandler onFrame,
                     ScreenSource::ErrorHandler onError)
        : m_connection(std::move(connection)), m_useSharedMemory(useSharedMemory), m_display(display),
          m_configuration(configuration), m_onFrame(std::move(onFrame)), m_onError(std::move(onError))
    {
    }

    ~X11DisplayStream() override
    {
        stopCapture();
    }

    void startCapture() override
    {
        if (m_connection->hasError())
            throw ScreenSourceError("The connection to the X display was lost");
        std::unique_ptr<X11ScreenGrabber> grabber;
        try {
            grabber = std::make_unique<X11ScreenGrabber>(m_connection, m_useSharedMemory);
        } catch (const X11Error &error) {
            throw ScreenSourceError(error.what(), error.failureCause());
        }
        std::unique_lock lock(m_lock);
        if (m_thread.joinable())
            return;
        m_running = true;
        m_delivered = false;
        m_thread = std::thread([this, grabber = std::move(grabber)]() mutable { run(*grabber); });
        // A started stream has its first frame in hand (one grab takes milliseconds),
        // so that the capture right after start-up does not come back empty.
        m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_delivered || !m_running; });
    }

    void stopCapture() override
    {
        std::thread thread;
        {
            std::lock_guard guard(m_lock);
            m_running = false;
            thread = std::move(m_thread);
        }
        m_wake.notify_all();
        // The handlers never own the stream, so this is never the stream's own thread.
        if (thread.joinable())
            thread.join();
    }

private:
    void run(X11ScreenGrabber &grabber)
    {
        for (;;) {
            const auto started = std::chrono::steady_clock::now();
            std::optional<std::string> failure;
            // Any other failure (memory for the frame, the handler's own)
            // loses this frame alone: the next interval grabs again.
            runCaught("DisplayStream", [&] {
                try {
                    Image frame = grabber.grab(m_display.x, m_display.y, m_configuration.width, m_configuration.height);
                    if (isRunning())
                        m_onFrame(std::move(frame));
                    markDelivered();
                } catch (const X11Error &error) {
                    failure = error.what();
                }
            });
            if (failure) {
                bool wasRunning = false;
                {
                    std::lock_guard guard(m_lock);
                    wasRunning = m_running;
                    m_running = false;
                }
                m_wake.notify_all();
                if (wasRunning)
                    m_onError(*failure);
                return;
            }
            std::unique_lock lock(m_lock);
            if (m_wake.wait_until(lock, started + m_configuration.minimumFrameInterval, [this] { return !m_running; }))
                return;
        }
    }

    void markDelivered()
    {
        {
            std::lock_guard guard(m_lock);
            if (m_delivered)
                return;
            m_delivered = true;
        }
        m_wake.notify_all();
    }

    bool isRunning()
    {
        std::lock_guard guard(m_lock);
        return m_running;
    }

    std::shared_ptr<X11Connection> m_connection;
    bool m_useSharedMemory;
    ScreenDisplay m_display;
    DisplayStreamConfiguration m_configuration;
    ScreenSource::FrameHandler m_onFrame;
    ScreenSource::ErrorHandler m_onError;
    std::mutex m_lock; // guards m_running, m_delivered and m_thread
    bool m_delivered = false;
    std::condition_variable m_wake;
    bool m_running = false;
    std::thread m_thread;
};

} // namespace

X11ScreenSource::X11ScreenSource(std::string display, bool useSharedMemory)
    : m_display(std::move(display)), m_useSharedMemory(useSharedMemory)
{
}

std::shared_ptr<X11Connection> X11ScreenSource::connection()
{
    std::lock_guard guard(m_lock);
    if (!m_connection || m_connection->hasError())
        m_connection = X11Connection::open(m_display);
    if (!m_connection)
        throw ScreenSourceError("Screen capture is not permitted: the X display cannot be opened");
    return m_connection;
}

std::vector<ScreenDisplay> X11ScreenSource::monitors(X11Connection &connection)
{
    std::vector<ScreenDisplay> displays;
    if (connection.hasExtension(&xcb_randr_id)) {
        auto cookie = xcb_randr_get_monitors(connection.raw(), connection.root(), 1);
        X11Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(connection.raw(), cookie, nullptr));
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t *monitor = it.data;
                ScreenDisplay display{monitor->name, monitor->x, monitor->y, monitor->width, monitor->height};
                // The primary monitor first, as the first listed display is the fallback.
                if (monitor->primary)
                    displays.insert(displays.begin(), display);
                else
                    displays.push_back(display);
            }
        }
    }
    if (displays.empty()) {
        const xcb_screen_t *screen = connection.screen();
        displays.push_back(ScreenDisplay{0, 0, 0, screen->width_in_pixels, screen->height_in_pixels});
    }
    if (connection.hasError())
        throw ScreenSourceError("The connection to the X display was lost");
    return displays;
}

std::vector<ScreenDisplay> X11ScreenSource::shareableDisplays()
{
    auto live = connection();
    return monitors(*live);
}

std::optional<std::uint32_t> X11ScreenSource::mainScreenDisplayID()
{
    std::shared_ptr<X11Connection> live;
    std::vector<ScreenDisplay> displays;
    try {
        live = connection();
        displays = monitors(*live);
    } catch (const ScreenSourceError &) {
        return std::nullopt;
    }
    const auto window = live->activeWindow();
    if (!window)
        return std::nullopt;
    const auto centre = live->windowCentre(*window);
    if (!centre)
        return std::nullopt;
    for (const ScreenDisplay &display : displays) {
        if (centre->x >= display.x && centre->x < display.x + display.width && centre->y >= display.y
            && centre->y < display.y + display.height)
            return display.displayID;
    }
    return std::nullopt;
}

std::unique_ptr<DisplayStream> X11ScreenSource::makeStream(const ScreenDisplay &display,
                                                           const DisplayStreamConfiguration &configuration,
                                                           FrameHandler onFrame, ErrorHandler onError)
{
    return std::make_unique<X11DisplayStream>(connection(), m_useSharedMemory, display, configuration,
                                              std::move(onFrame), std::move(onError));
}
