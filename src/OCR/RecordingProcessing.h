#pragma once

#include "OCR/TranscriptionJobSteps.h"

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

// One file transcribed alone with the base label "Speaker".
void processPlainRecording(TranscriptionJobSteps &steps);
void processSingleSourceMeeting(TranscriptionJobSteps &steps);
// Two tracks recorded with headphones: the microphone is "You", the system audio "Others".
void processMeetingRecording(TranscriptionJobSteps &steps);

} // namespace RecordingProcessing

