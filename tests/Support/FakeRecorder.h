#pragma once

#include "Capture/MeetingAudioCaptureManager.h"
#include "Capture/MeetingAudioError.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/SerialQueue.h"

#include <chrono>
#include <filesystem>
#include <thread>

// A recorder for tests of its callers: it records nothing, stores nothing and
// only publishes its starts and stops, with the recorder's own messages.
struct FakeRecorder : MeetingAudioCaptureManager
{
    // When set, each stop leaves a sealing behind, as the recorder does: the
    // file appears there a moment later, and waitForSealing() returns only
    // once it has.
    std::optional<std::filesystem::path> sealedFileOnStop;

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
        if (sealedFileOnStop) {
            m_sealing.post([file = *sealedFileOnStop] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                std::filesystem::create_directories(file.parent_path());
                FileIO::writeFile(file, Bytes(64, 0x5a));
            });
        }
    }
    // What the recorder publishes once a stopped recording's row is completed.
    void saveRecording() { publishRecordingSaved(); }
    // What the recorder publishes while a track's audio is lost, and while
    // writes to a track fail.
    void loseAudio(bool microphone, bool systemAudio) { publishAudioLoss(microphone, systemAudio); }
    void failWriting(bool failing) { publishWritingFailed(failing, false); }
    // What the recorder publishes while a stopped recording waits for space to be sealed.
    void waitToSeal(bool waiting) { publishWaitingToSeal(waiting); }
    void waitForSealing() override
    {
        m_sealing.run([] {});
        MeetingAudioCaptureManager::waitForSealing();
    }

private:
    static Options optionsWith(Clock &clock)
    {
        Options options;
        options.clock = &clock;
        return options;
    }

    SerialQueue m_sealing;
};
