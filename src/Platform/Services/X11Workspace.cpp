#include "Platform/Services/X11Workspace.h"

#include <cstring>
#include <fstream>
#include <unistd.h>
#include <xcb/screensaver.h>

namespace {

// WM_CLASS holds two NUL-terminated strings: the instance, then the class.
std::pair<std::string, std::string> splitWindowClass(const std::optional<X11Connection::Property> &value)
{
    if (!value || value->format != 8)
        return {};
    const std::string text(value->bytes.begin(), value->bytes.end());
    const std::size_t split = text.find('\0');
    std::string instance = text.substr(0, split);
    std::string windowClass = split == std::string::npos ? std::string() : std::string(text.c_str() + split + 1);
    return {instance, windowClass};
}

// A window title from a text property; nothing when absent or empty.
std::optional<std::string> titleText(const std::optional<X11Connection::Property> &value)
{
    if (!value || value->format != 8 || value->bytes.empty())
        return std::nullopt;
    return std::string(value->bytes.begin(), value->bytes.end());
}

std::optional<std::uint32_t> cardinal(const std::optional<X11Connection::Property> &value)
{
    if (!value || value->format != 32 || value->bytes.size() < 4)
        return std::nullopt;
    std::uint32_t result = 0;
    std::memcpy(&result, value->bytes.data(), 4);
    return result;
}

} // namespace

X11Workspace::X11Workspace(std::string display)
    : m_display(std::move(display))
{
}

std::shared_ptr<X11Connection> X11Workspace::connection()
{
    std::lock_guard guard(m_lock);
    if (!m_connection || m_connection->hasError())
        m_connection = X11Connection::open(m_display);
    return m_connection;
}

bool X11Workspace::isScreenSaverActive()
{
    auto live = connection();
    if (!live || !live->hasExtension(&xcb_screensaver_id))
        return false;
    auto cookie = xcb_screensaver_query_info(live->raw(), live->root());
    X11Reply<xcb_screensaver_query_info_reply_t> info(xcb_screensaver_query_info_reply(live->raw(), cookie, nullptr));
    return info && info->state == XCB_SCREENSAVER_STATE_ON;
}

std::optional<AppIdentifiers::Identity> X11Workspace::identify(const std::string &instance,
                                                               const std::string &windowClass)
{
    // Looking through the desktop entries is slow; the answer per class is
    // kept, unless a place could not be looked at: then the application may
    // be another, and the entries are looked through again next time.
    const auto key = std::make_pair(instance, windowClass);
    {
        std::lock_guard guard(m_lock);
        if (auto found = m_identities.find(key); found != m_identities.end())
            return found->second;
    }
    auto identity = AppIdentifiers::resolve(instance, windowClass, AppIdentifiers::applicationDirectories());
    if (identity && identity->unreadPlace)
        return identity;
    std::lock_guard guard(m_lock);
    m_identities.emplace(key, identity);
    return identity;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication()
{
    auto live = connection();
    if (!live)
        return std::nullopt;
    if (isScreenSaverActive())
        return RunningApplication{AppIdentifiers::screenSaver, "ScreenSaver", 0, 0};
    // A window that is closed or hidden is not in front, whatever the window
    // manager still names as active: nothing is in front then.
    const auto window = live->activeWindow();
    if (!window || !live->isShown(*window))
        return std::nullopt;

    RunningApplication application;
    application.window = *window;
    if (auto pid = live->cardinalProperty(*window, live->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL))
        application.processIdentifier = *pid;

    const auto [instance, windowClass] =
        splitWindowClass(live->property(*window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING));
    if (application.processIdentifier == getpid()) {
        application.bundleIdentifier = AppIdentifiers::lumora;
        application.localizedName = "Lumora";
    } else if (auto identity = identify(instance, windowClass)) {
        application.bundleIdentifier = identity->bundleIdentifier;
        application.localizedName = identity->name;
        application.unidentifiedBecause = identity->unreadPlace;
    } else if (application.processIdentifier > 0) {
        std::ifstream comm("/proc/" + std::to_string(application.processIdentifier) + "/comm");
        std::string name;
        if (std::getline(comm, name) && !name.empty())
            application.localizedName = name;
    }
    return application;
}

std::optional<std::string> X11Workspace::windowTitle(xcb_window_t window)
{
    auto live = connection();
    if (!live || window == XCB_WINDOW_NONE)
        return std::nullopt;
    // _NET_WM_NAME is UTF-8; some clients (xterm) set only the older WM_NAME.
    for (xcb_atom_t name : {live->atom("_NET_WM_NAME"), xcb_atom_t(XCB_ATOM_WM_NAME)}) {
        auto value = live->property(window, name);
        if (!value || value->format != 8)
            continue;
        std::string title(value->bytes.begin(), value->bytes.end());
        if (!title.empty())
            return title;
    }
    return std::nullopt;
}

std::optional<std::string> X11Workspace::focusedWindowTitle(const RunningApplication &application)
{
    if (auto title = windowTitle(application.window))
        return title;
    // As a last resort, whatever window is active now.
    auto live = connection();
    if (!live)
        return std::nullopt;
    if (auto active = live->activeWindow(); active && *active != application.window)
        return windowTitle(*active);
    return std::nullopt;
}

std::vector<ClientWindow> X11Workspace::clientWindows()
{
    auto live = connection();
    if (!live)
        return {};
    const auto list = live->property(live->root(), live->atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    // A desktop with no client windows answers with an empty list.
    if (!list || list->format != 32 || list->bytes.size() < 4)
        return {};
    std::vector<xcb_window_t> windows(list->bytes.size() / 4);
    std::memcpy(windows.data(), list->bytes.data(), windows.size() * 4);

    // Four properties per window, all asked for before the first answer is read.
    constexpr std::size_t perWindow = 4;
    const xcb_atom_t netName = live->atom("_NET_WM_NAME");
    const xcb_atom_t pidName = live->atom("_NET_WM_PID");
    std::vector<X11Connection::PropertyRequest> requests;
    requests.reserve(windows.size() * perWindow);
    for (xcb_window_t window : windows) {
        requests.push_back({window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING});
        requests.push_back({window, netName, XCB_ATOM_ANY});
        requests.push_back({window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY});
        requests.push_back({window, pidName, XCB_ATOM_CARDINAL});
    }
    const auto answers = live->properties(requests);

    const auto ownProcess = std::uint32_t(getpid());
    std::vector<ClientWindow> clients;
    clients.reserve(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto *answer = &answers[i * perWindow];
        ClientWindow client;
        client.window = windows[i];
        // _NET_WM_NAME is UTF-8; some clients (xterm) set only the older WM_NAME.
        client.title = titleText(answer[1]);
        if (!client.title)
            client.title = titleText(answer[2]);
        if (cardinal(answer[3]) == ownProcess) {
            client.bundleIdentifier = AppIdentifiers::lumora;
        } else {
            const auto [instance, windowClass] = splitWindowClass(answer[0]);
            if (auto identity = identify(instance, windowClass))
                client.bundleIdentifier = identity->bundleIdentifier;
        }
        clients.push_back(std::move(client));
    }
    return clients;
}
