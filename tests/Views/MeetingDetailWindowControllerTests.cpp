#include "InMemorySearchStore.h"

#include "Views/MeetingDetailWindowController.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace {

TEST(MeetingDetailWindowControllerTest, OpensOneWindowPerRecording)
{
    AudioSegmentRecord recording;
    recording.id = 3;
    recording.startTime = "2026-03-02T13:05:00Z";
    recording.audioPath = "/data/audio/a-mic.m4a";

    auto &controller = MeetingDetailWindowController::shared();
    controller.showMeeting(recording, 42.0);
    QPointer<QWidget> first = controller.window();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->windowTitle(), "Meeting - Mar 2, 2026 at 2:05 PM");
    EXPECT_EQ(first->size(), QSize(1000, 600));
    EXPECT_EQ(first->minimumSize(), QSize(800, 500));
    EXPECT_TRUE(first->isVisible());

    recording.startTime = "not a time";
    controller.showMeeting(recording);
    QCoreApplication::processEvents();
    EXPECT_TRUE(first.isNull()); // closed and deleted
    ASSERT_TRUE(controller.window());
    EXPECT_EQ(controller.window()->windowTitle(), "Meeting - not a time");
    controller.window()->close();
}

} // namespace
