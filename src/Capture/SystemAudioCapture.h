#pragma once

#include "Capture/CaptureTrack.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/SerialQueue.h"
#include "Platform/Media/AACTrackWriter.h"
#include "Platform/Media/AudioSampleBuffer.h"
#include "Platform/Services/PulseAudio/PulseReconnector.h"
#include "Platform/Services/PulseAudio/PulseRecordStream.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>

class PulseConnection;
class PulseSubscription;
class SystemAudioMixer;

// The system-audio track: everything the default sink plays except this
// process's own sound, at 48 kHz stereo. Each sink input on the default sink
// gets a record stream on the sink's monitor limited to it, and a stream on
// the whole monitor paces the mix: for each of its buffers, as many frames
// summed from the per-input streams (after a short fixed delay), silence where
// nothing plays, so the track runs continuously beside the microphone's. A
// server that refuses per-stream monitoring gets the whole monitor.
//
// When the monitor is lost (its sink went away, or the whole sound server),
// the capture records the default sink again as soon as it can, trying with
// back-off on a new connection for as long as the track is open, and fills
// the time it missed with silence, so the track keeps pace with the wall clock;
// so is the time its file took no writes (see CaptureTrack).
//
// Threads: set-up, start and stop run on the main thread; the mix is made on
// the sound server's loop thread, its buffers are converted on the sample
// handler queue and written on the writer queue, which also closes the track.
class SystemAudioCapture
{
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channelCount = 2;

    struct Options
    {
        std::shared_ptr<PulseConnection> connection;
        // Whose sink inputs are left out: this process's own.
        pid_t ownProcessId = ::getpid();
        // How far the mix lags its pace, so per-input samples have arrived:
        // more than one of the streams' fragments.
        std::chrono::milliseconds mixDelay{60};
        // Opens each record stream (nothing when the server refuses it);
        // PulseRecordStream::open when empty. Lets a test play a server that
        // refuses to record single sink inputs.
        std::function<std::unique_ptr<PulseRecordStream>(std::shared_ptr<PulseConnection>,
                                                         const PulseRecordStream::Options &)>
            openStream;
        // Runs on the writer queue just before the track closes (tests hold
        // the close back with it).
        std::function<void()> beforeTrackCloses;
        // Paces the tries to record again and measures the time the track missed.
        Clock *clock = &Clock::system();
        // Called on the main thread when the system audio is lost (true) and
        // when it is recorded again (false).
        std::function<void(bool lost)> onAudioLost;
        // Called on the main thread when writes to the track fail (true) and
        // when they succeed again (false).
        std::function<void(bool failing)> onWritesFailing;
    };

    explicit SystemAudioCapture(Options options);
    ~SystemAudioCapture(); // stops and closes the track
    SystemAudioCapture(const SystemAudioCapture &) = delete;
    SystemAudioCapture &operator=(const SystemAudioCapture &) = delete;

    // Creates the 48 kHz stereo track; throws VideoError when it cannot.
    // With `file` (the new, empty track file its caller created and opened),
    // the track is written through that descriptor alone and the path only names it.
    void setupSystemAudioFile(const std::filesystem::path &outputPath, FileDescriptor file = {});
    // Finds the default sink; throws MeetingAudioError (noOutputDevice) when the
    // server has none.
    void setupSystemAudioCapture();
    // Starts the streams; throws MeetingAudioError (engineSetupFailed) when
    // the monitor cannot be recorded.
    void start();
    // Stops the streams and closes the track after every queued write.
    void stop();
    // The same without waiting: the streams stop at once and the track closes
    // after every buffer already received is written; the future is ready once
    // it is closed.
    std::shared_future<void> stopAndClose();

    bool isRunning() const { return m_pace != nullptr; }
    // Whether the system audio is lost and being reconnected.
    bool isAudioLost() const { return m_track.gap().isAudioLost(); }
    // Whether writes to the track fail (a full disk) and are being tried again.
    bool isWritesFailing() const { return m_track.isWritesFailing(); }
    // Whether this recording fell back to the whole monitor (our sound stays in).
    bool isWholeMonitor() const { return m_wholeMonitor; }

private:
    void handleSystemAudioBuffer(AudioSampleBuffer buffer, const std::weak_ptr<AACTrackWriter> &track);
    // Posts the mixed audio gathered so far to the sample handler queue.
    void handOnMixed(const std::weak_ptr<AACTrackWriter> &track);
    // A new mix paced by the monitor of `m_monitorName`, with the sink's inputs.
    void openStreams();
    void openPace();
    std::unique_ptr<PulseRecordStream> openStream(const PulseRecordStream::Options &options) const;
    void followSinkInputs();
    void subscribe();
    void stopStreams();
    bool refusesInputMonitoring(std::uint32_t index);
    // The monitor is lost: stops what is left and tries to record again.
    void loseAudio();
    // One try to record the default sink again on a new connection; whether it does.
    bool resume(std::shared_ptr<PulseConnection> connection);
    // Fills the track with silence up to the time since the start.
    void padToWallClock();

    Options m_options;
    // The server the streams record from; a resumption replaces it.
    std::shared_ptr<PulseConnection> m_connection;
    // Its writer queue outlives the sample handler queue, which posts to it.
    CaptureTrack m_track;
    SerialQueue m_sampleHandlerQueue;
    std::string m_sinkName;
    std::string m_monitorName;
    std::atomic<bool> m_wholeMonitor{false}; // read on the loop thread
    std::unique_ptr<SystemAudioMixer> m_mixer; // touched with the loop lock held
    // Mixed audio not yet handed on: the pace's buffers go to the queues a few
    // at a time, so that each queue wakes a few times a second rather than at
    // the pace's own rate. Loop thread (or the loop lock held); the stop hands
    // on what is left once no stream runs.
    AudioSampleBuffer m_mixed;
    std::unique_ptr<PulseRecordStream> m_pace;
    // Counts the paces opened: a failure report of an earlier one is dropped.
    std::uint64_t m_paceNumber = 0;
    std::map<std::uint32_t, std::unique_ptr<PulseRecordStream>> m_inputs;
    std::unique_ptr<PulseSubscription> m_subscription;
    // Lets queued failure reports find out whether this capture still exists.
    std::shared_ptr<SystemAudioCapture *> m_self;
    PulseReconnector m_reconnector;
};
