#pragma once

#include "Capture/TrackGap.h"
#include "Capture/TrackWriteFailures.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/SerialQueue.h"
#include "Platform/Media/AACTrackWriter.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

class PCMBuffer;

// The track a live capture records into, as the microphone and the
// system-audio captures share it: the file, the writer queue that writes it,
// its write failures told without flooding the log, and the time it misses
// filled with silence (its TrackGap).
//
// A write that the file fails (a full disk) interrupts the track: its file
// ends at its last whole fragment, and the audio that comes meanwhile is
// dropped. About every `retryInterval` the next write tries to go on, once the
// disk has `roomToResume` free: the track is resumed after that fragment with
// silence up to the time since the recording began, so that it keeps pace
// with the wall clock. The capture's owner hears when writes start failing
// and when they succeed again.
//
// Threads: open(), close(), the gap and the failing state belong to the main
// thread; the tasks run on the writer queue, to which any thread may post.
class CaptureTrack
{
public:
    static constexpr std::chrono::seconds retryInterval{1};
    // The free space a retry needs: about 15 seconds of a stereo track.
    static constexpr std::uintmax_t roomToResume = 256 * 1024;

    struct Options
    {
        // Measures the time the track missed and paces the tries to write again.
        Clock *clock = &Clock::system();
        // Starts each printed write failure; the failure's text follows.
        std::string failureLine;
        // Main thread: the capture's audio is lost (true) or recorded again (false).
        std::function<void(bool lost)> onAudioLost;
        // Main thread: writes to the track fail (true) or succeed again (false).
        std::function<void(bool failing)> onWritesFailing;
    };

    explicit CaptureTrack(Options options);
    ~CaptureTrack(); // runs what the writer queue holds
    CaptureTrack(const CaptureTrack &) = delete;
    CaptureTrack &operator=(const CaptureTrack &) = delete;

    // Creates the file, replacing one there; throws VideoError when it cannot.
    // A track open before must have been closed.
    // With `file`, the track is written through that descriptor (AACTrackWriter).
    void open(const std::filesystem::path &path, const AACTrackWriter::Format &format, FileDescriptor file = {});
    bool isOpen() const { return m_writer != nullptr; }
    std::optional<AACTrackWriter::Format> format() const;

    TrackGap &gap() { return m_gap; }
    const TrackGap &gap() const { return m_gap; }
    // Whether the last write failed and the track waits to be resumed.
    bool isWritesFailing() const { return m_writesFailing; }

    // The open track, for the writer-queue work of its streams: held weakly,
    // so that a track closed meanwhile is not written.
    std::weak_ptr<AACTrackWriter> writer() const { return m_writer; }
    // Writer queue: writes a buffer into `writer`'s track.
    void write(const std::weak_ptr<AACTrackWriter> &writer, const PCMBuffer &buffer);
    // The writer-queue task that fills the track with silence up to the time
    // since the recording began (nothing before it began).
    std::function<void()> fillTask();
    void post(std::function<void()> task) { m_writerQueue.post(std::move(task)); }

    // Takes the track: the returned task, on the writer queue, runs
    // `beforeClose` and closes the file after every task posted before it; the
    // future is ready then. The caller posts the task (behind whatever must
    // reach the track first). An interrupted track gets a last try to go on
    // up to now: call it before the gap ends. Ends the failing state.
    struct Closing
    {
        std::function<void()> task;
        std::shared_future<void> closed;
    };
    Closing close(std::function<void()> beforeClose = {});

private:
    enum class Retry { whenDue, now };
    // Writer queue: runs `write` on `writer`, resuming an interrupted track first.
    void writeOnQueue(const std::shared_ptr<AACTrackWriter> &writer, const std::function<void()> &write);
    // One try to go on writing an interrupted track, with silence up to `until`
    // seconds into the recording; whether it writes again.
    bool resume(const std::shared_ptr<AACTrackWriter> &writer, std::optional<double> until, Retry retry);
    void setWritesFailingOnQueue(const std::shared_ptr<AACTrackWriter> &writer, bool failing);

    Options m_options;
    TrackGap m_gap;
    std::shared_ptr<AACTrackWriter> m_writer; // written on the writer queue
    bool m_writesFailing = false;
    // Writer queue only.
    TrackWriteFailures m_failures;
    bool m_failingOnQueue = false;
    std::optional<Clock::SteadyTime> m_lastTry;
    // Lets queued reports find out whether the track still exists.
    std::shared_ptr<CaptureTrack *> m_self;
    // Declared last: it goes first, running what is queued while the rest is alive.
    SerialQueue m_writerQueue;
};
