#include "OCR/OCRHelperClient.h"
#include "OCR/OCRManager.h"
#include "OCR/OCRSlots.h"
#include "OCR/OCRStatus.h"
#include "RenderedText.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

// An in-process engine whose calls wait until the test lets them go. Each call is
// known by the width of its image.
class HeldEngine
{
public:
    OCRManager::Engine engine()
    {
        return [this](const Image &image, bool, bool) {
            std::unique_lock guard(m_lock);
            m_started.push_back(image.width);
            m_changed.notify_all();
            m_changed.wait(guard, [&] { return m_released.count(image.width) > 0; });
            return std::vector<TextObservation>{{"call " + std::to_string(image.width), 90, 0.1, 0.2, 0.3, 0.4}};
        };
    }
    void release(int id)
    {
        std::lock_guard guard(m_lock);
        m_released.insert(id);
        m_changed.notify_all();
    }
    std::vector<int> started()
    {
        std::lock_guard guard(m_lock);
        return m_started;
    }
    bool waitForStarted(std::size_t count)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, 10s, [&] { return m_started.size() >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<int> m_started;
    std::set<int> m_released;
};

class OCRManagerTest : public ::testing::Test
{
protected:
    OCRManagerTest() { ensureGuiApplication(); }
    // The in-process engine and its delay are the process's: the next case
    // starts with the system engine and the application's 30 seconds again.
    ~OCRManagerTest() override
    {
        OCRManager::setInProcessEngine(nullptr);
        OCRManager::setInProcessTimeout(std::chrono::seconds(30));
    }

    std::future<RecognitionResult> request(int id)
    {
        return std::async(std::launch::async, [this, id] { return manager.recognize(Image::filled(id, 4), true, true); });
    }

    OCRManager manager{OCRManager::Channel::live};
    HeldEngine held;
    ConsoleCapture console;
};

} // namespace

TEST_F(OCRManagerTest, TwoRunFourWaitInOrderAndTheSeventhIsRefused)
{
    OCRManager::setInProcessEngine(held.engine());
    std::vector<std::future<RecognitionResult>> requests;
    for (int id = 1; id <= 2; ++id)
        requests.push_back(request(id));
    ASSERT_TRUE(held.waitForStarted(2));
    for (int id = 3; id <= 6; ++id) {
        requests.push_back(request(id));
        ASSERT_TRUE(waitUntil([&] { return OCRSlots::shared().waiting() == id - 2; }));
    }
    EXPECT_FALSE(manager.recognize(Image::filled(7, 4), true, true));
    EXPECT_EQ(console.lines(), std::vector<std::string>{"OCRManager: OCR busy, skipping request"});

    // Each finished call hands its slot to the oldest waiter.
    for (int id = 1; id <= 6; ++id) {
        held.release(id);
        const RecognitionResult result = requests[id - 1].get();
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, (std::vector<RecognizedLine>{{"call " + std::to_string(id), {0.1, 0.2, 0.3, 0.4}}}));
        if (id + 2 <= 6) {
            ASSERT_TRUE(held.waitForStarted(std::size_t(id + 2)));
            EXPECT_EQ(held.started().back(), id + 2);
        }
    }
    EXPECT_TRUE(waitUntil([] { return OCRSlots::shared().inFlight() == 0; }));
}

TEST_F(OCRManagerTest, HungCallsAreAbandonedAndTwoOfThemDisableRecognitionUntilOneReturns)
{
    OCRManager::setInProcessEngine(held.engine());
    OCRManager::setInProcessTimeout(150ms);

    // One hung call: its caller gets nothing, the other slot keeps serving.
    EXPECT_FALSE(manager.recognize(Image::filled(1, 4), true, true));
    EXPECT_EQ(console.linesStartingWith("OCRManager: Vision perform() exceeded 0s, abandoning request").size(), 1u);
    auto served = request(2);
    ASSERT_TRUE(held.waitForStarted(2));
    held.release(2);
    EXPECT_TRUE(served.get());
    QCoreApplication::processEvents();
    EXPECT_FALSE(OCRStatus::shared().isStalled());

    // A second hung call wedges both slots: the waiter is refused, new requests too.
    auto hung = request(3);
    ASSERT_TRUE(held.waitForStarted(3));
    auto waiter = request(4);
    EXPECT_FALSE(hung.get());
    EXPECT_FALSE(waiter.get());
    EXPECT_TRUE(console.contains(
        "OCRManager: All OCR slots wedged in Vision, OCR disabled until one returns or the app restarts"));
    EXPECT_TRUE(waitUntil([] { return OCRStatus::shared().isStalled(); }));
    const std::size_t printed = console.lines().size();
    EXPECT_FALSE(manager.recognize(Image::filled(5, 4), true, true));
    EXPECT_EQ(console.lines().size(), printed);
    EXPECT_EQ(held.started(), (std::vector<int>{1, 2, 3}));

    // The late answer is dropped; the slot comes back and recognition with it.
    held.release(1);
    EXPECT_TRUE(waitUntil([] { return !OCRStatus::shared().isStalled(); }));
    EXPECT_TRUE(console.contains("OCRManager: Wedged Vision request finally returned"));
    auto again = request(6);
    ASSERT_TRUE(held.waitForStarted(4));
    held.release(6);
    EXPECT_TRUE(again.get());
    held.release(3);
    // The last abandoned call finishes before the fixture that it reports to goes.
    EXPECT_TRUE(waitUntil([] { return OCRSlots::shared().inFlight() == 0; }));
}

TEST_F(OCRManagerTest, EngineFailureIsNoResultAndNoTextIsAnEmptyList)
{
    OCRManager::setInProcessEngine(
        [](const Image &image, bool, bool) -> std::vector<TextObservation> {
            if (image.width == 1)
                throw std::runtime_error("engine broke");
            return {};
        });
    EXPECT_FALSE(manager.recognize(Image::filled(1, 4), true, true));
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Failed to perform OCR: engine broke"});
    const RecognitionResult empty = manager.recognize(Image::filled(2, 4), true, true);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// The worker clients, once configured, serve the rest of the process: the case
// runs in a process of its own.
TEST_F(OCRManagerTest, ConfiguredWorkerClientsKeepEveryRequestOutOfProcess)
{
    runInOwnProcess([this] {
        std::atomic<int> inProcessCalls{0};
        OCRManager::setInProcessEngine([&](const Image &, bool, bool) {
            ++inProcessCalls;
            return std::vector<TextObservation>{};
        });
        OCRHelperClient::configure("/nonexistent/lumora");
        OCRManager backfill(OCRManager::Channel::backfill);
        EXPECT_FALSE(manager.recognize(Image::filled(4, 4), true, true));
        EXPECT_FALSE(backfill.recognize(Image::filled(4, 4), true, true));
        EXPECT_EQ(inProcessCalls, 0);
        EXPECT_EQ(console.linesStartingWith("OCRHelper[live]: failed to launch helper: ").size(), 1u);
        EXPECT_EQ(console.linesStartingWith("OCRHelper[backfill]: failed to launch helper: ").size(), 1u);
        OCRManager::setInProcessEngine(nullptr);
    });
}

TEST_F(OCRManagerTest, SystemEngineReadsRenderedTextAtBothLevels)
{
    const RenderedText rendered = renderText(800, 220, {"Private screen history", "Search every word"});
    for (bool accurate : {true, false}) {
        const RecognitionResult lines = manager.recognize(rendered.image, accurate, true);
        ASSERT_TRUE(lines) << accurate;
        ASSERT_EQ(lines->size(), 2u) << accurate;
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ((*lines)[i].text, rendered.lines[i].text);
            EXPECT_NEAR((*lines)[i].bounds.y, rendered.lines[i].bounds.y, 6.0 / 220);
            EXPECT_NEAR((*lines)[i].bounds.x, rendered.lines[i].bounds.x, 6.0 / 800);
        }
    }
    const RecognitionResult blank = manager.recognize(Image::filled(300, 100, 255, 255, 255), true, true);
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->empty());
}
