#pragma once

#include "OCR/EchoAttributedMeeting.h"
#include "OCR/TranscriptionJobSteps.h"

#include <filesystem>
#include <optional>

// Transcribes a two-track meeting recorded without headphones: both tracks,
// the two-track comparison and each track's speakers, then one pass of rows in
// which the system track's speech is "Others", the user's microphone speech
// "You", and the microphone's echo of the loudspeakers is left out. Falls back
// to the microphone track alone, said in the log and kept for the job's row,
// when the system track is absent or its bytes, the comparison or its
// transcription are refused; a failure of the moment on either track, and
// a comparison that refuses the microphone's own bytes, are thrown, said of
// that track, so the job runs again whole or fails. Runs on the queue's job thread, one
// step after another, over the job's operations; what makes the job fail is
// thrown.
class EchoAttributedMeetingPath
{
public:
    EchoAttributedMeetingPath() = delete;

    // The job's audioPath is the recording's microphone track (its plain path).
    static void process(TranscriptionJobSteps &steps);

    // The microphone track alone, labelled by loudness with an analysis
    // ("You" or "Others", nothing dropped) and "Speaker" without.
    static void processMicOnly(const std::filesystem::path &micCopy,
                               const std::optional<EchoAttributedMeeting::Analysis> &analysis,
                               TranscriptionJobSteps &steps);
};
