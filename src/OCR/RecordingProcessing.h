#pragma once

#include "OCR/TranscriptionJobSteps.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

// The processing paths of one job's recording, chosen by the recording's
// source tag, written over the job's blocking steps (job thread only).
namespace RecordingProcessing {

// Runs the path for `source` (empty when the recording row is gone). Throws
// what fails the job.
void processRecording(TranscriptionJobSteps &steps, const std::string &source);

// The system-audio track beside a two-track recording's microphone track
// ("-mic.m4a" becomes "-system.m4a"); none when the path names no microphone track.
std::optional<std::string> systemTrackPath(const std::string &micPath);

// One track of a two-track meeting, prepared: its private copy, or why it is
// left out.
struct MeetingTrack
{
    std::optional<std::filesystem::path> copy;
    // Without a copy: what was found, in words for the log and the job's row.
    std::string leftOutReason;
    // Without a copy, for bytes that were read and refused: the refusal.
    std::exception_ptr refusal;

    // Throws what left the track out: its refusal, else
    // TranscriptionJobError::audioFileNotFound().
    [[noreturn]] void throwWhyLeftOut() const;
};

// Whether `error` refuses a track's own bytes: its cause is the content's and
// it is no failure of the model, which every track would meet, nor one that
// ends the job (TranscriptionJobError).
bool refusesTrack(const std::exception &error);

// Prepares the meeting track at `plainPath`. A track is left out only when
// nothing is there (neither sealed nor plain) or its bytes were read and
// refused; any other failure is thrown, so that a fault of the moment on
// either track holds the whole job back.
MeetingTrack prepareMeetingTrack(TranscriptionJobSteps &steps, const std::string &plainPath);
// The system track beside the job's microphone track, prepared; left out when
// the job's path names no microphone track.
MeetingTrack prepareSystemTrack(TranscriptionJobSteps &steps);

// One file transcribed alone with the base label "Speaker".
void processPlainRecording(TranscriptionJobSteps &steps);
void processSingleSourceMeeting(TranscriptionJobSteps &steps);
// Two tracks recorded with headphones: the microphone is "You", the system audio "Others".
void processMeetingRecording(TranscriptionJobSteps &steps);

} // namespace RecordingProcessing

