#pragma once

#include "Capture/CaptureTrack.h"
#include "Platform/Core/Clock.h"
#include "Platform/Media/AACTrackWriter.h"
#include "Platform/Services/PulseAudio/PulseReconnector.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

class PulseRecordStream;
class PulseSubscription;

// The microphone track: a record stream held to the source that was the
// default at set-up, in that source's rate and channels, delivering
// 4096-frame buffers that a writer queue of its own encodes into the track.
// A new default source, or the loss of the recorded one (or of the whole
// sound server), is reported as a configuration change; restartAudioEngine()
// then records from the default source into the same track, converting to the
// track's format, trying again with back-off on a new connection for as long
// as the track is open. Whatever time the track missed meanwhile is filled
// with silence, so the track keeps pace with the wall clock; so is the time
// its file took no writes (see CaptureTrack).
//
// Threads: every member runs on the main thread; buffers are converted and
// written on the writer queue, and the restart's waits run on a thread of
// their own so that the main thread goes on meanwhile.
class MicrophoneCapture
{
public:
    // What ended or moved the recording: another default source, the loss of
    // the source recorded, or the loss of the whole sound server.
    enum class ConfigurationChange { newDefaultSource, sourceLost, soundServerLost };

    struct Options
    {
        std::shared_ptr<PulseConnection> connection;
        // Paces the restart's waits and measures the time the track missed.
        Clock *clock = &Clock::system();
        // Called on the main thread when the audio configuration changes
        // while the stream runs, or the stream is lost, with what happened.
        std::function<void(ConfigurationChange change)> onConfigurationChange;
        // Called on the main thread when the microphone's audio is lost
        // (true) and when it is recorded again (false).
        std::function<void(bool lost)> onAudioLost;
        // Called on the main thread when writes to the track fail (true) and
        // when they succeed again (false).
        std::function<void(bool failing)> onWritesFailing;
    };

    explicit MicrophoneCapture(Options options);
    ~MicrophoneCapture(); // stops and closes the track
    MicrophoneCapture(const MicrophoneCapture &) = delete;
    MicrophoneCapture &operator=(const MicrophoneCapture &) = delete;

    // Opens a new track at `outputPath` in the default source's format and
    // remembers that source; records nothing yet. Throws MeetingAudioError
    // (engineSetupFailed) when there is no default source, VideoError when
    // the track cannot be created.
    // With `file` (the new, empty track file its caller created and opened),
    // the track is written through that descriptor alone and the path only names it.
    void setupMicCapture(const std::filesystem::path &outputPath, FileDescriptor file = {});
    // Starts recording into the track; throws MeetingAudioError
    // (engineSetupFailed) when the server refuses the stream.
    void start();
    // Stops the stream and closes the track once every buffer is written.
    void stop();
    // The same without waiting: the stream stops at once and the track closes
    // on the writer queue after every buffer queued before; the future is ready
    // once it is closed.
    std::shared_future<void> stopAndClose();

    // Stops the stream and returns; 0.5 seconds later (on the main thread)
    // records from the current default source into the same track, and when
    // that fails tries again, 1, 2 and then every 2 seconds. A stop ends the
    // trying. Prints that the restart begins and, once, how it ended: restarted,
    // or failed when the stop came first. A restart asked for while one is
    // trying starts that one's tries over.
    void restartAudioEngine();

    bool isRunning() const { return m_stream != nullptr; }
    // Whether the microphone's audio is lost and being reconnected.
    bool isAudioLost() const { return m_track.gap().isAudioLost(); }
    // Whether writes to the track fail (a full disk) and are being tried again.
    bool isWritesFailing() const { return m_track.isWritesFailing(); }
    std::optional<AACTrackWriter::Format> trackFormat() const;
    const std::string &sourceName() const { return m_sourceName; }

private:
    void openStream(const std::string &source);
    void stopStream();
    void followConfiguration();
    // One try of a restart, after its wait, on a new connection; whether it recorded again.
    bool reopenAfterRestart(std::shared_ptr<PulseConnection> connection);
    // Fills the track with silence up to the time since the start.
    void padToWallClock();

    Options m_options;
    // The server the stream records from; a restart replaces it.
    std::shared_ptr<PulseConnection> m_connection;
    CaptureTrack m_track;
    std::string m_sourceName;
    std::unique_ptr<PulseRecordStream> m_stream;
    // Counts the streams opened: a failure report of an earlier one is dropped.
    std::uint64_t m_streamNumber = 0;
    std::unique_ptr<PulseSubscription> m_subscription;
    std::string m_defaultSourceAtStart;
    // Why the latest try of the restart under way failed, told when a stop ends it.
    std::optional<std::string> m_restartFailure;
    // Lets queued failure reports find out whether this capture still exists.
    std::shared_ptr<MicrophoneCapture *> m_self;
    PulseReconnector m_reconnector;
};
