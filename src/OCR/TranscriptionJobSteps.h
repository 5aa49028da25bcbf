#pragma once

#include "Audio/AudioEchoCancellation.h"
#include "Audio/DiarizationTurn.h"
#include "OCR/AppTranscriptionResult.h"
#include "OCR/SmartSpeakerMode.h"
#include "Platform/Core/FailureCause.h"
#include "Storage/Records.h"
#include "Storage/StoreFailure.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A job's failure with the text that the job row keeps as its message.
class TranscriptionJobError : public CausedError
{
public:
    using CausedError::CausedError;

    // "Audio file not found": a job whose track exists neither sealed nor plain.
    static TranscriptionJobError audioFileNotFound();
    // Throws "Failed to store transcript: " + the store's message, with the
    // store's cause: a store locked by another program, a read error or a
    // full disk holds the job back, a refused row fails it. A refusal whose
    // result code names no cause is thrown as a failure without one, which
    // the job tries its bounded few times.
    [[noreturn]] static void throwStoreFailed(const StoreFailure &failure);
    // The queue is stopping; the job stays "running" and is taken again at the next start.
    static TranscriptionJobError stopped();
};

// A fraction of the engine's progress as the job's published progress:
// offset + fraction x scale.
struct ProgressBand
{
    double offset = 0;
    double scale = 1;

    double map(double fraction) const { return offset + fraction * scale; }
};

// The operations a processing path runs for one job. Paths are written
// straight-line: every operation blocks its caller until the step is done, and
// they are called only on the queue's job thread, never on the main thread.
// The steps that must run on the main thread (the speech engine, the
// diarizer, the published state) are handed over to it and awaited here; when
// the queue stops, a pending wait ends by throwing TranscriptionJobError::stopped().
class TranscriptionJobSteps
{
public:
    virtual ~TranscriptionJobSteps() = default;

    // The job as the loop read it.
    virtual const TranscriptionJobRecord &job() const = 0;

    // The job's own speaker mode when its row holds a known one, else the
    // setting of this moment (read anew at every call).
    virtual SmartSpeakerMode effectiveSpeakerMode() const = 0;

    // A private temporary plain copy of the track at `plainPath` ("<path>.enc"
    // opened when it exists, else the plain file copied), removed when the job
    // ends. None when the track exists neither way; the reading, opening or
    // writing error is thrown.
    virtual std::optional<std::filesystem::path> prepareAudioFile(const std::string &plainPath) = 0;

    // Transcribes a prepared copy with the job's model, publishing the engine's
    // progress mapped into `band`. Throws the engine's error.
    virtual AppTranscriptionResult transcribe(const std::filesystem::path &copy, ProgressBand band) = 0;

    // Sets the published progress of the job.
    virtual void setProgress(double progress) = 0;

    // The track's turns, or none (with a console line) when diarizing found
    // no turn or failed for what lies in the speaker models' folder (absent,
    // refused models) or names no cause; a failure for memory or the system
    // ends the job, which runs again. `name` names the track in those lines
    // ("mic", "system").
    virtual std::optional<std::vector<DiarizationTurn>> diarizeTrack(const std::filesystem::path &copy,
                                                                     const std::string &name) = 0;

    // One label per segment: the base labels, with the buckets the mode splits
    // ("You" by diarizeYou, "Others" by diarizeOthers, any other label unless
    // the mode is off) numbered from one diarization of the whole track.
    virtual std::vector<std::string> splitBucketsIntoSpeakers(const std::vector<std::string> &baseSpeakers,
                                                              const std::vector<AppTranscriptionSegment> &segments,
                                                              const std::filesystem::path &copy, SmartSpeakerMode mode) = 0;

    // One label per segment of one track: the base label, numbered by
    // diarizing the copy when `diarize` holds and there is more than one
    // segment. Nothing is stored: a meeting stores both its tracks' rows as
    // one pass (storeRows).
    virtual std::vector<std::string> speakerLabels(const AppTranscriptionResult &result, const std::string &baseSpeaker,
                                                   const std::filesystem::path &copy, bool diarize) = 0;

    // Stores one pass of rows, one per segment with its label, in one
    // transaction. The job's first pass also removes the recording's earlier
    // transcript. Throws TranscriptionJobError::throwStoreFailed's and stores nothing
    // of the pass when any row is refused.
    virtual void storeRows(const std::vector<AppTranscriptionSegment> &segments,
                           const std::vector<std::string> &labels) = 0;

    // The two-track loudness comparison of two prepared copies; throws what
    // the analysis throws.
    virtual AudioEchoCancellation::SimilarityAnalysis analyzeSimilarity(const std::filesystem::path &micCopy,
                                                                        const std::filesystem::path &systemCopy);

    // Says in the log, and keeps for the completed job's row, that the
    // meeting is transcribed without `track` ("system audio track") and why.
    void leaveOut(const std::string &track, const std::string &reason);
    // What leaveOut() kept, in one line ("Transcribed without the <track>:
    // <reason>", each track's joined by "; "); none while every track is used.
    const std::optional<std::string> &leftOutNote() const { return m_leftOutNote; }

    // "You" or "Others" for a microphone segment from the two-track analysis:
    // "Others" when more overlapping windows are duplicates than microphone-only.
    static std::string attributeSpeaker(const AppTranscriptionSegment &segment,
                                        const AudioEchoCancellation::SimilarityAnalysis &analysis);

private:
    std::optional<std::string> m_leftOutNote;
};
