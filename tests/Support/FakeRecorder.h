#pragma once

#include "Capture/MeetingAudioCaptureManager.h"
#include "Capture/MeetingAudioError.h"
#include "Platform/Console.h"

// A recorder for tests of its callers: it records nothing, stores nothing and
// only publishes its starts and stops, with the recorder's own messages.
struct FakeRecorder : MeetingAudioCaptureManager
{
    explicit FakeRecorder(Clock &clock = Clock::system()) : MeetingAudioCaptureManager(optionsWith(clock)) {}

    bool failToStart = false;
    int starts = 0;

    void startMeetingRecording(const std::string &app, const std::optional<std::string> & = std::nullopt) override
    {
        ++starts;
        if (failToStart)
            throw MeetingAudioError(MeetingAudioError::Code::engineSetupFailed);
        if (isRecording()) {
            Console::print("MeetingAudioCaptureManager: Already recording");
            return;
        }
        publishStarted(app);
    }
    void stopMeetingRecording() override
    {
        if (!isRecording()) {
            Console::print("MeetingAudioCaptureManager: Not currently recording");
            return;
        }
        publishStopped();
    }

private:
    static Options optionsWith(Clock &clock)
    {
        Options options;
        options.clock = &clock;
        return options;
    }
};
