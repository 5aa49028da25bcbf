#include "AppTestSupport.h"

#include "App/LumoraWindows.h"

#include <QGuiApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

// What Lumora knows of its own windows, whatever the window manager says: a
// popup shown (which never becomes the active window) puts Lumora in front, and
// so does a window of Lumora's named active while it is shown; once hidden or
// closed it is not in front, though the window manager may still name it.
TEST(LumoraWindows, APopupOrAShownWindowIsInFrontAndAHiddenOrClosedOneIsNot)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    const DisplayLock display;
    const ScopedEnvironment realDisplay("QT_QPA_PLATFORM", std::nullopt);
    auto application = makeApplication(false);
    LumoraWindows windows;
    const auto limit = timeForLiveProgram(std::chrono::seconds(10));
    constexpr std::uint32_t anotherClientsWindow = 1;
    EXPECT_FALSE(windows.isInFront(std::nullopt));
    EXPECT_FALSE(windows.isInFront(anotherClientsWindow));

    QWidget popup(nullptr, Qt::Popup);
    popup.resize(120, 80);
    popup.show();
    EXPECT_TRUE(waitUntil([&] { return windows.isInFront(std::nullopt); }, limit));
    EXPECT_TRUE(windows.isInFront(anotherClientsWindow));
    popup.hide();
    EXPECT_TRUE(waitUntil([&] { return !windows.isInFront(std::nullopt); }, limit));

    std::uint32_t closed = 0;
    {
        QWidget window;
        window.resize(200, 120);
        window.show();
        const auto id = std::uint32_t(window.winId());
        ASSERT_TRUE(waitUntil([&] { return windows.isInFront(id); }, limit));
        EXPECT_FALSE(windows.isInFront(anotherClientsWindow));
        window.hide();
        EXPECT_TRUE(waitUntil([&] { return !windows.isInFront(id); }, limit));
        window.show();
        ASSERT_TRUE(waitUntil([&] { return windows.isInFront(id); }, limit));
        window.close();
        EXPECT_TRUE(waitUntil([&] { return !windows.isInFront(id); }, limit));
        closed = id;
    }
    EXPECT_FALSE(windows.isInFront(closed));
    EXPECT_FALSE(windows.isInFront(std::nullopt));
}

} // namespace
