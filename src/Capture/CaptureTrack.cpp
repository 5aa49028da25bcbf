#include "Capture/CaptureTrack.h"

#include "Platform/Core/FileIO.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Media/PCMBuffer.h"

CaptureTrack::CaptureTrack(Options options)
    : m_options(std::move(options))
    , m_gap(m_options.clock, m_options.onAudioLost)
    , m_failures(m_options.failureLine)
    , m_self(std::make_shared<CaptureTrack *>(this))
{
}

CaptureTrack::~CaptureTrack()
{
    *m_self = nullptr;
}

void CaptureTrack::open(const std::filesystem::path &path, const AACTrackWriter::Format &format, FileDescriptor file)
{
    m_writer = file ? std::make_shared<AACTrackWriter>(std::move(file), path, format)
                    : std::make_shared<AACTrackWriter>(path, format);
}

std::optional<AACTrackWriter::Format> CaptureTrack::format() const
{
    if (!m_writer)
        return std::nullopt;
    return m_writer->format();
}

void CaptureTrack::write(const std::weak_ptr<AACTrackWriter> &writer, const PCMBuffer &buffer)
{
    if (const auto track = writer.lock())
        writeOnQueue(track, [&] { track->write(buffer); });
}

std::function<void()> CaptureTrack::fillTask()
{
    const std::optional<double> elapsed = m_gap.elapsed();
    if (!elapsed || !m_writer)
        return [] {};
    return [this, writer = std::weak_ptr(m_writer), seconds = *elapsed] {
        if (const auto track = writer.lock())
            writeOnQueue(track, [&] { track->writeSilenceUntil(seconds); });
    };
}

CaptureTrack::Closing CaptureTrack::close(std::function<void()> beforeClose)
{
    auto closed = std::make_shared<std::promise<void>>();
    Closing closing{[] {}, closed->get_future().share()};
    if (m_writesFailing) {
        m_writesFailing = false;
        if (m_options.onWritesFailing)
            m_options.onWritesFailing(false);
    }
    if (!m_writer) {
        closed->set_value();
        return closing;
    }
    closing.task = [this, writer = std::move(m_writer), closed, beforeClose = std::move(beforeClose),
                    until = m_gap.elapsed()] {
        if (beforeClose)
            beforeClose();
        // A file that takes writes again since the last try still gets the track up to the stop.
        if (writer->isInterrupted())
            resume(writer, until, Retry::now);
        m_failures.attempt([&] { writer->close(); });
        m_failures.finish();
        m_failingOnQueue = false;
        m_lastTry.reset();
        closed->set_value();
    };
    m_writer.reset();
    return closing;
}

void CaptureTrack::writeOnQueue(const std::shared_ptr<AACTrackWriter> &writer, const std::function<void()> &write)
{
    // While the file takes no writes the audio is dropped (and counted with
    // the failure): the track resumes with silence in its place.
    if (writer->isInterrupted() && !resume(writer, m_gap.elapsed(), Retry::whenDue)) {
        m_failures.repeat();
        return;
    }
    m_failures.attempt(write);
    if (writer->isInterrupted()) {
        m_lastTry = m_options.clock->steadyNow();
        setWritesFailingOnQueue(writer, true);
    }
}

// The silence is written out at once, so that a file that still takes
// nothing fails the try here and not with the next buffers.
bool CaptureTrack::resume(const std::shared_ptr<AACTrackWriter> &writer, std::optional<double> until, Retry retry)
{
    const Clock::SteadyTime now = m_options.clock->steadyNow();
    if (retry == Retry::whenDue && m_lastTry && now - *m_lastTry < retryInterval)
        return false;
    m_lastTry = now;
    // A disk that is all but full may still take a fragment of silence, and
    // fail the audio that follows: writing goes on only once there is room
    // for a while of audio. Room that could not be looked at is neither "none"
    // nor "plenty": the try goes ahead, and the write itself says whether the
    // file takes it (a failed try waits retryInterval like any other).
    try {
        if (FileIO::availableBytes(writer->path().parent_path()) < roomToResume)
            return false;
    } catch (const FileError &) {
    }
    m_failures.attempt([&] {
        writer->resume();
        if (until)
            writer->writeSilenceUntil(*until);
        writer->flush();
    });
    if (writer->isInterrupted())
        return false;
    setWritesFailingOnQueue(writer, false);
    return true;
}

void CaptureTrack::setWritesFailingOnQueue(const std::shared_ptr<AACTrackWriter> &writer, bool failing)
{
    if (m_failingOnQueue == failing)
        return;
    m_failingOnQueue = failing;
    // The repeats of the failure are told once writing goes on.
    if (!failing)
        m_failures.finish();
    QueuedCall::postToApplication([self = std::weak_ptr(m_self), reported = std::weak_ptr(writer), failing] {
        const auto owner = self.lock();
        if (!owner || !*owner)
            return;
        CaptureTrack &track = **owner;
        // The report of a track closed since comes too late.
        if (!track.m_writer || track.m_writer != reported.lock() || track.m_writesFailing == failing)
            return;
        track.m_writesFailing = failing;
        if (track.m_options.onWritesFailing)
            track.m_options.onWritesFailing(failing);
    });
}
