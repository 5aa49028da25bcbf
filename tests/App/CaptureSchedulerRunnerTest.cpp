#include "AppTestSupport.h"

#include "App/CaptureSchedulerRunner.h"
#include "Capture/ExclusionManager.h"
#include "Capture/FrameProcessor.h"
#include "OCR/OCRManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/FrameStore.h"
#include "Storage/Statement.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// The frame processor reads its clock once per stored frame. The first reading
// waits until a second one comes (or two seconds pass), so a second frame handed
// to the processor while the first is still inside shows up as an overlap.
class OverlapClock : public ManualClock
{
public:
    SystemTime now() const override
    {
        std::unique_lock guard(m_lock);
        ++m_entered;
        ++m_inside;
        m_maxInside = std::max(m_maxInside, m_inside);
        m_changed.notify_all();
        if (m_entered == 1)
            m_changed.wait_for(guard, 2s, [this] { return m_entered > 1; });
        --m_inside;
        return ManualClock::now();
    }
    int entered() const
    {
        std::lock_guard guard(m_lock);
        return m_entered;
    }
    int maxInside() const
    {
        std::lock_guard guard(m_lock);
        return m_maxInside;
    }

private:
    mutable std::mutex m_lock; // guards the counters
    mutable std::condition_variable m_changed;
    mutable int m_entered = 0;
    mutable int m_inside = 0;
    mutable int m_maxInside = 0;
};

// A stream that always has the newest frame the test gave it.
class StillStream : public ScreenCaptureManager
{
public:
    StillStream() : ScreenCaptureManager(nullptr, Clock::system()) {}
    void setupStreamForActiveDisplay() override {}
    void updateDisplayIfNeeded() override {}
    bool restartStream() override { return true; }
    StreamStats getStreamStats() const override { return {true, 0, std::nullopt}; }
    void stop() override {}
    std::shared_ptr<CaptureStreamOutput> streamOutput() const override { return output; }

    std::shared_ptr<CaptureStreamOutput> output = std::make_shared<CaptureStreamOutput>();
};

class TerminalInFront : public Workspace
{
public:
    std::optional<RunningApplication> frontmostApplication() override
    {
        return RunningApplication{"org.gnome.Terminal", "Terminal", 42, 1};
    }
    std::optional<std::string> focusedWindowTitle(const RunningApplication &) override { return "~/src"; }
};

} // namespace

TEST(CaptureSchedulerRunnerTest, TicksOverlappingAfterAHangNeverEnterTheFrameProcessorTogether)
{
    AppStateHarness h;
    auto state = h.makeState();
    OCRManager::setInProcessEngine([](const Image &, bool, bool) { return std::vector<TextObservation>{}; });
    FileEncryptor encryptor{h.keys};
    FrameStore frameStore{h.folder.path() / "frames", encryptor};
    ExclusionManager exclusions{h.defaults};
    OverlapClock processorClock;
    auto processor = std::make_shared<FrameProcessor>(h.database, frameStore, exclusions, processorClock);

    ManualClock schedulerClock;
    auto stream = std::make_shared<StillStream>();
    stream->output->didOutputFrame(Image::filled(64, 48, 10, 20, 30));
    MeetingDetector detector;
    CaptureScheduler::Collaborators collaborators;
    collaborators.screenCaptureManager = stream;
    collaborators.workspace = std::make_shared<TerminalInFront>();
    collaborators.meetingDetector = &detector;
    collaborators.clock = &schedulerClock;
    {
        CaptureSchedulerRunner runner(1s, *state, h.recorder, processor, std::move(collaborators));
        runner.start([](FrameOutcome) {});
        // The first tick is inside the processor; past the hang timeout the next
        // timer tick is admitted beside it, with a new screen.
        ASSERT_TRUE(waitUntil([&] { return processorClock.entered() == 1; }));
        stream->output->didOutputFrame(Image::filled(64, 48, 200, 100, 50));
        schedulerClock.advance(31s);
        ASSERT_TRUE(waitUntil([&] { return processorClock.entered() >= 2; }));
        runner.stop();
    }
    processor->waitForRecognitions();
    EXPECT_EQ(processorClock.maxInside(), 1);
    Statement frames(h.database, "SELECT COUNT(*) FROM frame");
    ASSERT_TRUE(frames.next());
    EXPECT_GE(frames.columnInt(0), 2);
}
