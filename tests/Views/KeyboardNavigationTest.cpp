#include "Views/NavigationState.h"
#include "Views/SearchKeyboardNavigation.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// A widget that records the wheel events that reach it.
class WheelTarget : public QWidget
{
public:
    int received = 0;

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        ++received;
        event->accept();
    }
};

// The search window's shape: a search field, a plain button, a list-like wheel
// target and the catcher behind them; plus another window of the application.
class KeyboardNavigationTest : public ::testing::Test
{
protected:
    KeyboardNavigationTest()
    {
        auto *layout = new QVBoxLayout(&window);
        searchField = new QLineEdit(&window);
        button = new QPushButton("button", &window);
        list = new WheelTarget;
        list->setMinimumSize(100, 100);
        layout->addWidget(searchField);
        layout->addWidget(button);
        layout->addWidget(list);
        catcher = new KeyboardScrollView(&window);
        catcher->onLeftArrow = [this] { calls.push_back("left"); };
        catcher->onRightArrow = [this] { calls.push_back("right"); };
        catcher->onUpArrow = [this] { calls.push_back("up"); };
        catcher->onDownArrow = [this] { calls.push_back("down"); };
        catcher->onRefresh = [this] { calls.push_back("refresh"); };
        catcher->onScroll = [this](double delta) { deltas.push_back(delta); };
        window.show();

        auto *otherLayout = new QVBoxLayout(&otherWindow);
        otherField = new QLineEdit(&otherWindow);
        otherButton = new QPushButton("other", &otherWindow);
        otherLayout->addWidget(otherField);
        otherLayout->addWidget(otherButton);
        otherWindow.show();
    }

    // Sends a wheel event to `target` and reports whether the target received it.
    bool wheelReaches(WheelTarget *target, QPoint angle, QPoint pixels = {})
    {
        const int before = target->received;
        QWheelEvent event(QPointF(10, 10), target->mapToGlobal(QPointF(10, 10)), pixels, angle, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &event);
        return target->received > before;
    }

    QWidget window;
    QWidget otherWindow;
    QLineEdit *searchField;
    QPushButton *button;
    WheelTarget *list;
    KeyboardScrollView *catcher;
    QLineEdit *otherField;
    QPushButton *otherButton;
    std::vector<std::string> calls;
    std::vector<double> deltas;
};

TEST_F(KeyboardNavigationTest, ArrowsCallTheirActionsWhateverTheModifiers)
{
    button->setFocus();
    const std::map<Qt::Key, std::string> arrows = {
        {Qt::Key_Left, "left"}, {Qt::Key_Right, "right"}, {Qt::Key_Up, "up"}, {Qt::Key_Down, "down"}};
    for (const Qt::KeyboardModifiers modifiers :
         {Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::ShiftModifier),
          Qt::KeyboardModifiers(Qt::AltModifier), Qt::KeyboardModifiers(Qt::ControlModifier)}) {
        for (const auto &[key, name] : arrows) {
            calls.clear();
            QTest::keyClick(button, key, modifiers);
            EXPECT_EQ(calls, std::vector<std::string>{name}) << "modifiers " << modifiers.toInt();
        }
    }
}

TEST_F(KeyboardNavigationTest, ArrowsStayWithATextFieldButRefreshKeysDoNot)
{
    searchField->setFocus();
    searchField->setText("abc");
    searchField->setCursorPosition(3);

    QTest::keyClick(searchField, Qt::Key_Left);
    QTest::keyClick(searchField, Qt::Key_Left);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(searchField->cursorPosition(), 1);

    QTest::keyClick(searchField, Qt::Key_F5);
    QTest::keyClick(searchField, Qt::Key_R, Qt::ControlModifier);
    QTest::keyClick(searchField, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "refresh", "refresh"}));

    // R alone is typed.
    QTest::keyClick(searchField, Qt::Key_R);
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(searchField->text(), "arbc");
}

TEST_F(KeyboardNavigationTest, UnsetActionsStillConsumeTheirKeys)
{
    catcher->onRefresh = nullptr;
    catcher->onLeftArrow = nullptr;
    button->setFocus();
    QTest::keyClick(button, Qt::Key_F5);
    QTest::keyClick(button, Qt::Key_Left);
    EXPECT_TRUE(calls.empty());
}

TEST_F(KeyboardNavigationTest, EventsOfOtherWindowsPassThrough)
{
    otherButton->setFocus();
    QTest::keyClick(otherButton, Qt::Key_Left);
    QTest::keyClick(otherButton, Qt::Key_F5);
    QTest::keyClick(otherButton, Qt::Key_R, Qt::ControlModifier);
    otherField->setFocus();
    QTest::keyClicks(otherField, "x");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(otherField->text(), "x");

    auto *otherList = new WheelTarget;
    otherWindow.layout()->addWidget(otherList);
    EXPECT_TRUE(wheelReaches(otherList, {0, 360}));
    EXPECT_TRUE(deltas.empty());
}

TEST_F(KeyboardNavigationTest, WheelStepsOnlyAboveTheThreshold)
{
    struct Case
    {
        QPoint angle;
        QPoint pixels;
        bool consumed;
        double delta;
    };
    const Case cases[] = {
        {{0, 120}, {}, true, 1.0},     // one notch
        {{-360, 0}, {}, true, -3.0},   // no vertical part: the horizontal one
        {{0, 60}, {}, false, 0},       // exactly 0.5 passes on
        {{0, -60}, {}, false, 0},      // exactly -0.5 passes on
        {{0, 62}, {}, true, 62 / 120.0},
        {{0, 24}, {0, 3}, true, 3.0},  // a trackpad's points win over its angle
        {{0, 0}, {0, 0}, false, 0},
    };
    for (const Case &testCase : cases) {
        deltas.clear();
        const bool reached = wheelReaches(list, testCase.angle, testCase.pixels);
        EXPECT_EQ(reached, !testCase.consumed) << testCase.angle.y() << "," << testCase.angle.x();
        if (testCase.consumed) {
            ASSERT_EQ(deltas.size(), 1u);
            EXPECT_DOUBLE_EQ(deltas[0], testCase.delta);
        } else {
            EXPECT_TRUE(deltas.empty());
        }
    }

    // Without timeline focus the list scrolls as usual.
    catcher->scrollEnabled = false;
    EXPECT_TRUE(wheelReaches(list, {0, 360}));
    EXPECT_TRUE(deltas.empty());
}

TEST_F(KeyboardNavigationTest, CatcherGoneMeansEverythingPassesThrough)
{
    delete catcher;
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Left);
    EXPECT_TRUE(wheelReaches(list, {0, 360}));
    EXPECT_TRUE(calls.empty());
}

class ControlsBarTest : public ::testing::Test
{
protected:
    ControlsBarTest() : bar(navigation, [this] { ++latest; }) { bar.show(); }

    template<typename T>
    T *child(const char *name)
    {
        return bar.findChild<T *>(name);
    }
    void click(const char *name) { QTest::mouseClick(child<QAbstractButton>(name), Qt::LeftButton); }
    QString label(const char *name) { return child<QLabel>(name)->text(); }

    NavigationState navigation;
    int latest = 0;
    NavigationControlsBar bar;
};

TEST_F(ControlsBarTest, ZoomStaysWithinItsLimitsAndFitResets)
{
    EXPECT_EQ(label("zoomLabel"), "100%");
    for (int i = 0; i < 20; ++i)
        click("zoomOutButton");
    EXPECT_DOUBLE_EQ(navigation.imageZoom(), 0.25);
    EXPECT_EQ(label("zoomLabel"), "25%");
    for (int i = 0; i < 20; ++i)
        click("zoomInButton");
    EXPECT_DOUBLE_EQ(navigation.imageZoom(), 4.0);
    EXPECT_EQ(label("zoomLabel"), "400%");
    click("fitButton");
    EXPECT_DOUBLE_EQ(navigation.imageZoom(), 1.0);
    EXPECT_EQ(NavigationControlsBar::zoomText(1.259), "125%");
}

TEST_F(ControlsBarTest, StepButtonsFollowTheLadder)
{
    EXPECT_FALSE(child<QToolButton>("stepDownButton")->isEnabled());
    for (int i = 0; i < 3; ++i)
        click("stepUpButton");
    EXPECT_EQ(navigation.scrollMagnitude(), 1000);
    EXPECT_EQ(label("stepLabel"), "1000");
    EXPECT_FALSE(child<QToolButton>("stepUpButton")->isEnabled());
    EXPECT_TRUE(child<QToolButton>("stepDownButton")->isEnabled());
    click("stepDownButton");
    EXPECT_EQ(navigation.scrollMagnitude(), 100);
}

TEST_F(ControlsBarTest, PositionDateAndLatest)
{
    EXPECT_FALSE(child<QLabel>("positionLabel")->isVisible());
    bar.setTotalCount(12);
    EXPECT_TRUE(child<QLabel>("positionLabel")->isVisible());
    EXPECT_EQ(label("positionLabel"), "1 / 12");

    EXPECT_TRUE(child<QPushButton>("dateButton")->text().startsWith("Jump to Date"));
    bar.setCurrentTime(std::chrono::system_clock::time_point(std::chrono::seconds(1741183620))); // 15:07 in Berlin
    EXPECT_TRUE(child<QPushButton>("dateButton")->text().startsWith("Mar 5 3:07 PM"));

    std::vector<bool> shown;
    QObject::connect(&bar, &NavigationControlsBar::showDatePickerChanged, [&](bool show) { shown.push_back(show); });
    click("dateButton");
    click("dateButton");
    EXPECT_EQ(shown, (std::vector<bool>{true, false}));

    click("latestButton");
    EXPECT_EQ(latest, 1);
}

} // namespace
