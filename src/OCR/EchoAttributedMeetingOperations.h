#pragma once

#include "Audio/AudioEchoCancellation.h"
#include "Audio/DiarizationTurn.h"
#include "OCR/AppTranscriptionResult.h"
#include "OCR/SmartSpeakerMode.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What the echo-attributed meeting path needs of the job it runs in, provided
// by the transcription queue. Every operation blocks its caller until its step
// is done and throws what makes the step fail; the path calls them one after
// another on the queue's job thread.
class EchoAttributedMeetingOperations
{
public:
    using Segments = std::vector<AppTranscriptionSegment>;
    using Turns = std::vector<DiarizationTurn>;
    using Analysis = AudioEchoCancellation::SimilarityAnalysis;

    // The part of the job's progress that one transcription fills:
    // offset + fraction x scale.
    struct ProgressBand
    {
        double offset = 0;
        double scale = 1;
    };

    virtual ~EchoAttributedMeetingOperations() = default;

    // The job's own speaker mode, else the setting of this moment.
    virtual SmartSpeakerMode effectiveSpeakerMode() const = 0;
    // A temporary plain copy of the track at `plainPath` (sealed or plain),
    // removed when the job ends; none when neither file exists. Throws the
    // errors of reading, opening and writing.
    virtual std::optional<std::filesystem::path> prepareAudioFile(const std::string &plainPath) = 0;
    // The two-track loudness comparison of the plain copies.
    virtual Analysis analyzeSimilarity(const std::filesystem::path &mic, const std::filesystem::path &system) = 0;
    // Transcribes a plain copy with the job's model, publishing its progress in `band`.
    virtual AppTranscriptionResult transcribe(const std::filesystem::path &copy, ProgressBand band) = 0;
    virtual void setProgress(double progress) = 0;
    // The track's turns, or none (after a console line) when the diarization
    // failed or found none. `name` is "system" or "mic".
    virtual std::optional<Turns> diarizeTrack(const std::filesystem::path &copy, const std::string &name) = 0;
    // The base labels, with those the mode splits numbered from one
    // diarization of the whole track; the base labels when that fails.
    virtual std::vector<std::string> splitBucketsIntoSpeakers(const std::vector<std::string> &baseSpeakers,
                                                              const Segments &segments,
                                                              const std::filesystem::path &copy,
                                                              SmartSpeakerMode mode) = 0;
    // Stores one row per segment with its label, for the job's recording, in
    // one transaction: all of them, or none and a thrown error.
    virtual void storeRows(const Segments &segments, const std::vector<std::string> &labels) = 0;
};
