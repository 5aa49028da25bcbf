#include "InMemorySearchStore.h"

#include "Platform/Core/UserDefaults.h"
#include "Support/TestSupport.h"
#include "Views/SearchWindow.h"
#include "Views/SearchWindowController.h"

#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

TEST(SearchWindowSize, EightyPercentOfTheVisibleFrameWithinItsLimits)
{
    struct Case
    {
        std::optional<QRect> visible;
        QSize size;
    };
    const Case cases[] = {
        {QRect(0, 0, 1440, 875), QSize(1152, 700)},
        {QRect(0, 0, 2560, 1415), QSize(1600, 1000)},
        {QRect(0, 0, 1024, 743), QSize(900, 650)},
        {std::nullopt, QSize(960, 650)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SearchWindowController::contentSize(c.visible), c.size);
}

// A controller over settings of its own whose content is a single text field,
// so that kept state is easy to see.
struct WindowHarness
{
    TemporaryDirectory folder;
    UserDefaults defaults{(folder.path() / "settings.ini").string()};
    int contentsMade = 0;
    SearchWindowController controller{defaults, [this] {
                                          ++contentsMade;
                                          return new QLineEdit;
                                      }};
    ~WindowHarness() { delete controller.window(); }
    QRect screenArea() const { return QApplication::primaryScreen()->availableGeometry(); }
};

TEST(SearchWindowController, BuiltOnceHiddenOnCloseAndShownAgainWithItsState)
{
    WindowHarness h;
    h.controller.showSearchWindow();
    QWidget *window = h.controller.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Lumora - Search"));
    EXPECT_EQ(window->minimumSize(), QSize(800, 500));
    EXPECT_TRUE(window->isVisible());
    auto *field = window->findChild<QLineEdit *>();
    field->setText(QStringLiteral("harbour"));

    h.controller.showSearchWindow(); // while shown: only brought to the front
    EXPECT_EQ(h.controller.window(), window);

    EXPECT_FALSE(window->close()); // refused: hidden instead
    EXPECT_FALSE(window->isVisible());
    h.controller.showSearchWindow();
    EXPECT_EQ(h.controller.window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->findChild<QLineEdit *>()->text(), QStringLiteral("harbour"));
    EXPECT_EQ(h.contentsMade, 1);

    // The frame is kept under the autosave name as it changes.
    window->resize(1010, 720);
    ASSERT_TRUE(SearchWindow::storedFrame(h.defaults));
    EXPECT_EQ(SearchWindow::storedFrame(h.defaults)->size(), QSize(1010, 720));
}

// The window cannot be made smaller than its content needs: a shrunk window
// would lay the content's panes over each other. The need may grow as the
// content changes (a bar taking a second row).
TEST(SearchWindow, ItsMinimumFollowsWhatItsContentNeeds)
{
    TemporaryDirectory folder;
    UserDefaults defaults{(folder.path() / "settings.ini").string()};
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *part = new QWidget(content);
    part->setMinimumSize(880, 400);
    layout->addWidget(part);
    SearchWindow window(defaults, content);
    window.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(window.minimumSize(), QSize(880, 500)) << "at least 800 x 500";

    part->setMinimumSize(900, 560);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.minimumSize(), QSize(900, 560));
    window.resize(100, 100);
    EXPECT_EQ(window.size(), QSize(900, 560));
}

TEST(SearchWindowController, AStoredFrameKeepsOnlyASizeOfAtLeastTheMinimum)
{
    const std::pair<QSize, bool> cases[] = {{QSize(700, 450), false}, {QSize(1000, 700), true}};
    for (const auto &[stored, kept] : cases) {
        WindowHarness h;
        h.defaults.set(SearchWindow::autosaveName,
                       QStringLiteral("3 4 %1 %2").arg(stored.width()).arg(stored.height()).toStdString());
        h.controller.showSearchWindow();
        QWidget *window = h.controller.window();
        const QSize expected = kept ? stored : SearchWindowController::contentSize(h.screenArea());
        EXPECT_EQ(window->size(), expected);
        // Centred, whatever position was stored.
        EXPECT_LE((window->geometry().center() - h.screenArea().center()).manhattanLength(), 2)
            << window->geometry().x() << "," << window->geometry().y();
    }
}

} // namespace
