#pragma once

#include "Platform/AACTrackWriter.h"
#include "Platform/Clock.h"
#include "Platform/SerialQueue.h"
#include "Platform/StopSignal.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

class PulseConnection;
class PulseRecordStream;
class PulseSubscription;

// The microphone track: a record stream held to the source that was the
// default at set-up, in that source's rate and channels, delivering
// 4096-frame buffers that a writer queue of its own encodes into the track.
// A new default source, or the loss of the recorded one, is reported as a
// configuration change; restart() then records from the new default source
// into the same track, converting to the track's format.
//
// Threads: every member runs on the main thread; buffers are converted and
// written on the writer queue, and the restart's wait runs on a queue of its
// own so that the main thread goes on meanwhile.
class MicrophoneCapture
{
public:
    struct Options
    {
        std::shared_ptr<PulseConnection> connection;
        // Paces the restart's 0.5-second wait.
        Clock *clock = &Clock::system();
        // Called on the main thread when the audio configuration changes
        // while the stream runs.
        std::function<void()> onConfigurationChange;
    };

    explicit MicrophoneCapture(Options options);
    ~MicrophoneCapture(); // stops and closes the track
    MicrophoneCapture(const MicrophoneCapture &) = delete;
    MicrophoneCapture &operator=(const MicrophoneCapture &) = delete;

    // Opens a new track at `outputPath` in the default source's format and
    // remembers that source; records nothing yet. Throws MeetingAudioError
    // (engineSetupFailed) when there is no default source, VideoError when
    // the track cannot be created.
    void setupMicCapture(const std::filesystem::path &outputPath);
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
    // records from the current default source into the same track. Prints the
    // restart's lines. A stop during the wait ends the wait and the restart.
    void restartAudioEngine();

    bool isRunning() const { return m_stream != nullptr; }
    std::optional<AACTrackWriter::Format> trackFormat() const;
    const std::string &sourceName() const { return m_sourceName; }

private:
    void openStream(const std::string &source);
    void stopStream();
    void followConfiguration();
    // The second half of a restart, after its wait.
    void reopenAfterRestart();
    // Ends a restart's wait at once; nothing is reopened.
    void cancelRestart();

    Options m_options;
    SerialQueue m_writerQueue;
    std::shared_ptr<AACTrackWriter> m_track; // written on the writer queue
    std::string m_sourceName;
    std::unique_ptr<PulseRecordStream> m_stream;
    std::unique_ptr<PulseSubscription> m_subscription;
    std::string m_defaultSourceAtStart;
    // Counts restarts: only the latest one reopens the stream after its wait.
    std::uint64_t m_restarts = 0;
    StopSignal m_restartCancel;
    SerialQueue m_restartWaits;
    // Lets queued failure reports find out whether this capture still exists.
    std::shared_ptr<MicrophoneCapture *> m_self;
};
