#include "Capture/CaptureError.h"
#include "Capture/ScreenCaptureManager.h"
#include "CaptureFakes.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

struct ScreenStreamTest : ::testing::Test
{
    std::shared_ptr<FakeScreenSource> source = std::make_shared<FakeScreenSource>();
    RecordingClock clock;
    std::shared_ptr<ScreenCaptureManager> manager = ScreenCaptureManager::create(source, clock);
    LogCapture logs;
};

TEST_F(ScreenStreamTest, OutputKeepsNewestFrameWhileAtMostThirtySecondsOld)
{
    CaptureStreamOutput output(clock);
    EXPECT_EQ(output.getLatestFrame(), nullptr);
    EXPECT_TRUE(logs.contains("ScreenCapture: No frames received from stream yet"));

    output.didOutputFrame(Image::filled(4, 4, 1));
    output.didOutputFrame(Image::filled(4, 4, 2));
    auto first = output.getLatestFrame();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->pixels[0], 2);
    EXPECT_EQ(output.getLatestFrame(), first) << "the slot is not emptied by reading";

    clock.advance(30s);
    EXPECT_NE(output.getLatestFrame(), nullptr) << "30.0 seconds still counts as fresh";
    clock.advance(100ms);
    EXPECT_EQ(output.getLatestFrame(), nullptr);
    EXPECT_TRUE(logs.contains("ScreenCapture: Latest frame is 30.1 seconds old - returning nil (stream stalled)"));
}

TEST_F(ScreenStreamTest, SetupChoosesDisplayOfFocusedWindowElseFirst)
{
    source->displays = {{7, 0, 0, 64, 48}, {9, 64, 0, 32, 24}};
    source->mainDisplay = 9;
    manager->setupStreamForActiveDisplay();
    EXPECT_EQ(manager->currentDisplayID(), 9u);
    EXPECT_EQ(source->latest()->display.width, 32);
    EXPECT_TRUE(manager->isStreamHealthy());
    EXPECT_TRUE(logs.contains("ScreenCapture: Stream started successfully for display 9 (32x24)"));

    source->mainDisplay = 42; // not listed
    manager->setupStreamForActiveDisplay();
    EXPECT_EQ(manager->currentDisplayID(), 7u);
    EXPECT_EQ(source->runningStreams(), 1) << "the previous stream is stopped";
    EXPECT_TRUE(logs.contains("ScreenCapture: Stopping existing stream before reconfiguration"));
}

TEST_F(ScreenStreamTest, SetupFailuresAreThrownAndLeaveTheStreamUnhealthy)
{
    source->contentError = "Screen capture is not permitted";
    EXPECT_THROW(manager->setupStreamForActiveDisplay(), ScreenSourceError);
    EXPECT_TRUE(logs.contains("ScreenCapture: Failed to get shareable content: Screen capture is not permitted"));

    source->contentError.clear();
    source->displays.clear();
    try {
        manager->setupStreamForActiveDisplay();
        FAIL() << "an empty display list must throw";
    } catch (const CaptureError &error) {
        EXPECT_EQ(error.code(), CaptureError::noDisplayFound);
        EXPECT_STREQ(error.what(), "No display found for capture");
    }

    source->displays = {{7, 0, 0, 64, 48}};
    source->startFailures = 1;
    EXPECT_THROW(manager->setupStreamForActiveDisplay(), ScreenSourceError);
    EXPECT_FALSE(manager->isStreamHealthy());
    EXPECT_NE(manager->streamOutput(), nullptr);
}

TEST_F(ScreenStreamTest, NewStreamStartsWithAnEmptyFrameSlot)
{
    manager->setupStreamForActiveDisplay();
    source->latest()->onFrame(Image::filled(8, 8));
    EXPECT_NE(manager->streamOutput()->getLatestFrame(), nullptr);
    EXPECT_TRUE(manager->getStreamStats().lastFrameTime.has_value());

    manager->setupStreamForActiveDisplay();
    EXPECT_EQ(manager->streamOutput()->getLatestFrame(), nullptr);
    EXPECT_FALSE(manager->getStreamStats().lastFrameTime.has_value());
}

TEST_F(ScreenStreamTest, DisplayFollowsTheFocusedWindow)
{
    source->displays = {{7, 0, 0, 64, 48}, {9, 64, 0, 32, 24}};
    source->mainDisplay = 7;
    manager->setupStreamForActiveDisplay();
    const int started = source->startedStreams;

    manager->updateDisplayIfNeeded();
    EXPECT_EQ(source->startedStreams, started) << "same display: nothing rebuilt";

    source->mainDisplay = 1234; // a screen that matches no display
    manager->updateDisplayIfNeeded();
    EXPECT_EQ(source->startedStreams, started);

    source->mainDisplay = 9;
    manager->updateDisplayIfNeeded();
    EXPECT_EQ(manager->currentDisplayID(), 9u);
    EXPECT_EQ(source->startedStreams, started + 1);
    EXPECT_EQ(source->runningStreams(), 1);
    EXPECT_TRUE(logs.contains("ScreenCapture: Active window moved to display 9, switching..."));

    source->contentError = "gone";
    EXPECT_THROW(manager->updateDisplayIfNeeded(), ScreenSourceError);
}

TEST_F(ScreenStreamTest, WatchdogRestartCountsFailuresUntilAStart)
{
    source->startFailures = 2;
    EXPECT_FALSE(manager->restartStream());
    EXPECT_FALSE(manager->restartStream());
    EXPECT_EQ(manager->getStreamStats().failureCount, 2);
    EXPECT_TRUE(logs.contains("ScreenCapture: Watchdog failed to restart stream (failure #2): The stream did not start"));
    EXPECT_TRUE(manager->restartStream());
    EXPECT_EQ(manager->getStreamStats().failureCount, 0);
    EXPECT_TRUE(manager->getStreamStats().healthy);
}

TEST_F(ScreenStreamTest, StreamErrorIsRecoveredAfterTwoSeconds)
{
    manager->setupStreamForActiveDisplay();
    clock.advance(12s);
    auto failed = source->latest();
    failed->onError("The display went away");
    ASSERT_TRUE(waitUntil([&] { return source->startedStreams == 2; }));
    ASSERT_TRUE(waitUntil([&] { return manager->isStreamHealthy(); }));
    EXPECT_EQ(clock.sleeps(), std::vector<double>{2.0});
    EXPECT_TRUE(logs.contains("ScreenCapture: SCStream stopped with error: The display went away"));
    EXPECT_TRUE(logs.contains("ScreenCapture: Stream was running for 12.0 seconds before stopping"));
    EXPECT_TRUE(logs.contains("ScreenCapture: Stream restarted successfully after error (attempt 1)"));
}

TEST_F(ScreenStreamTest, StreamErrorRecoveryGivesUpAfterThreeSpacedAttempts)
{
    manager->setupStreamForActiveDisplay();
    source->startFailures = 3;
    source->latest()->onError("lost");
    ASSERT_TRUE(waitUntil([&] { return logs.contains("ScreenCapture: All 3 stream error recovery attempts failed"); }));
    ASSERT_TRUE(waitUntil([&] { return manager->getStreamStats().failureCount == 1; }));
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{2.0, 6.0, 9.0}));
    EXPECT_TRUE(logs.contains("ScreenCapture: Stream error recovery: attempt 3/3 (waiting 9s)..."));
    EXPECT_FALSE(manager->isStreamHealthy());
}

TEST_F(ScreenStreamTest, ConcurrentRestartsNeverOverlapAndLeaveOneStream)
{
    source->beforeStart = [] { std::this_thread::sleep_for(2ms); };
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] { manager->restartStream(); });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(source->maxConcurrentStarts, 1);
    EXPECT_EQ(source->runningStreams(), 1);
    EXPECT_TRUE(manager->isStreamHealthy());
}

TEST_F(ScreenStreamTest, StopDuringSetupLeavesNoStreamRunning)
{
    std::mutex gate;
    std::unique_lock held(gate);
    std::atomic<bool> starting{false};
    source->beforeStart = [&] {
        starting = true;
        std::lock_guard wait(gate);
    };
    std::thread setup([&] {
        try {
            manager->setupStreamForActiveDisplay();
        } catch (const std::exception &) {
        }
    });
    ASSERT_TRUE(waitUntil([&] { return starting.load(); }));
    manager->stop();
    held.unlock();
    setup.join();

    ASSERT_TRUE(waitUntil([&] { return source->runningStreams() == 0; }));
    EXPECT_FALSE(manager->isStreamHealthy());
    EXPECT_THROW(manager->setupStreamForActiveDisplay(), CaptureError);
    EXPECT_FALSE(manager->restartStream());
    EXPECT_EQ(source->runningStreams(), 0);
}

TEST_F(ScreenStreamTest, StopKeepsTheLastFrameReadable)
{
    manager->setupStreamForActiveDisplay();
    source->latest()->onFrame(Image::filled(8, 8));
    manager->stop();
    ASSERT_TRUE(waitUntil([&] { return source->runningStreams() == 0; }));
    ASSERT_NE(manager->streamOutput(), nullptr);
    EXPECT_NE(manager->streamOutput()->getLatestFrame(), nullptr);
}

} // namespace
