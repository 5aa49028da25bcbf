#include "Capture/CaptureError.h"
#include "Capture/MeetingAudioError.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/WorkStopped.h"
#include "Platform/Media/AudioOutput.h"
#include "Platform/Services/PulseAudio/PulseRecordStream.h"
#include "Platform/Services/ScreenSource.h"
#include "Platform/Services/X11ScreenGrabber.h"
#include "Security/FileEncryptor.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace {

// What the capture's, the screen's and the sound server's failures say of
// their cause: the system's for a server or display that failed now, the
// content's for a request refused as made, a stop's for a stop.
TEST(ErrorCauseTest, EachErrorSaysItsCause)
{
    const struct
    {
        const char *name;
        std::function<void()> thrower;
        FailureCause cause;
    } cases[] = {
        {"no display", [] { throw CaptureError(CaptureError::noDisplayFound); }, FailureCause::system},
        {"screen stream stopped", [] { throw CaptureError(CaptureError::captureStopped); }, FailureCause::cancelled},
        {"no sound server", [] { throw MeetingAudioError(MeetingAudioError::Code::noSoundServer); }, FailureCause::system},
        {"no source", [] { throw MeetingAudioError(MeetingAudioError::Code::engineSetupFailed); }, FailureCause::system},
        {"no recording row", [] { throw MeetingAudioError(MeetingAudioError::Code::recordingRowFailed); },
         FailureCause::system},
        {"screen source", [] { throw ScreenSourceError("The connection to the X display was lost"); },
         FailureCause::system},
        {"X server", [] { throw X11Error("The X server did not deliver the screen image"); }, FailureCause::system},
        {"source gone", [] { throw PulseStreamError("no such source", PulseStreamError::noSuchEntity); },
         FailureCause::system},
        {"layout refused", [] { throw PulseStreamError("too many channels", PulseStreamError::invalid); },
         FailureCause::content},
        {"playback", [] { throw AudioOutputError("Connection refused"); }, FailureCause::system},
        {"work stopped", [] { throw WorkStopped(); }, FailureCause::cancelled},
        {"sealing stopped", [] { throw SealingStopped("Sealing of a.m4a stopped"); }, FailureCause::cancelled},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.thrower();
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception &error) {
            EXPECT_EQ(knownCauseOf(error), std::optional(c.cause));
        }
    }
    EXPECT_STREQ(MeetingAudioError(MeetingAudioError::Code::noSoundServer).what(),
                 "No sound server answered; start PulseAudio or PipeWire (with its PulseAudio service)");
    EXPECT_STREQ(CaptureError(CaptureError::captureStopped).what(), "Screen capture has been stopped");
}

} // namespace
