#include "App/PermissionsManager.h"
#include "Support/TestSupport.h"
#include "Views/PermissionState.h"

#include <QObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A test of the screen and a look at the sound server that throw the first
// time and answer from then on. A timer is never made: the case checks by hand.
struct FailingFirstProbes
{
    std::atomic<int> screenTests{0};
    std::atomic<int> microphoneLooks{0};
    // Runs the probes. Last, so that it goes first: the probes still under way
    // end while what they count is still here.
    PermissionsManager permissions;

    PermissionState::Environment environment()
    {
        PermissionState::Environment environment;
        environment.checkScreenRecording = [this] {
            if (++screenTests == 1)
                throw std::runtime_error("the display went away");
            return true;
        };
        environment.followMicrophone = [this] {
            if (++microphoneLooks == 1)
                throw std::runtime_error("the sound server went away");
        };
        environment.permissions = &permissions;
        environment.makeTimer = [](std::chrono::milliseconds, std::function<void()>) {
            return std::make_unique<QObject>();
        };
        return environment;
    }
};

// A probe that throws ends alone: its failure is said, no test is left under
// way, and the next check runs both probes again and shows the answer.
TEST(PermissionState, AProbeThatThrowsIsSaidAndTheNextCheckRunsItAgain)
{
    LoggedLines logged;
    FailingFirstProbes probes;
    PermissionState state(probes.environment());

    state.checkAllPermissions();
    ASSERT_TRUE(waitUntil([&] { return !state.hasTestsUnderWay(); }, timeForLiveProgram(std::chrono::seconds(10))));
    EXPECT_EQ(probes.screenTests, 1);
    EXPECT_EQ(probes.microphoneLooks, 1);
    EXPECT_FALSE(state.screenRecordingGranted());
    std::vector<std::string> said = logged.linesStartingWith("PermissionState:");
    std::sort(said.begin(), said.end()); // the probes run side by side
    EXPECT_EQ(said, (std::vector<std::string>{
                        "PermissionState: a task failed: the display went away",
                        "PermissionState: a task failed: the sound server went away",
                    }));

    state.checkAllPermissions();
    ASSERT_TRUE(waitUntil([&] { return !state.hasTestsUnderWay(); }, timeForLiveProgram(std::chrono::seconds(10))));
    EXPECT_EQ(probes.screenTests, 2);
    EXPECT_EQ(probes.microphoneLooks, 2);
    EXPECT_TRUE(state.screenRecordingGranted());
}

} // namespace
