#include "OCR/EchoAttributedMeetingPath.h"

#include "OCR/RecordingProcessing.h"
#include "OCR/TranscriptionEngineError.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/ExceptionDescription.h"

#include <exception>
#include <stdexcept>

namespace {

using Operations = TranscriptionJobSteps;

void print(const std::string &line)
{
    Console::print("TranscriptionQueue: " + line);
}

// The system track left out for `failure` of the comparison or of the
// system track's transcription, when it refuses what was given; any other
// failure (of the moment, of the model, the queue's stop) is thrown on.
void leaveOutSystemTrackFor(Operations &operations, const std::exception &failure, const std::string &step)
{
    if (!RecordingProcessing::refusesTrack(failure))
        throw;
    operations.leaveOut("system audio track", step + " failed: " + describeFailure(failure));
}

// A comparison that could not load a track's copy, said of that track (its
// plain path) with the cause it met, so that the job's reason names the right
// one: a failure of the moment holds the job back, a refusal of the
// microphone's bytes fails it, and one that names no cause says none, so
// that the job tries it a few times.
[[noreturn]] void throwForTrack(const std::string &track, const std::string &plainPath, const std::exception &failure)
{
    const std::string reason = oneLine("The " + track + " " + plainPath + " could not be compared: " + describeFailure(failure));
    print("Similarity analysis failed: " + reason);
    if (const std::optional<FailureCause> cause = knownCauseOf(failure))
        std::throw_with_nested(CausedError(reason, *cause));
    std::throw_with_nested(std::runtime_error(reason));
}

void store(Operations &operations, const std::vector<EchoAttributedMeeting::Row> &rows)
{
    EchoAttributedMeeting::Segments segments;
    std::vector<std::string> labels;
    segments.reserve(rows.size());
    labels.reserve(rows.size());
    for (const auto &row : rows) {
        segments.push_back(row.segment);
        labels.push_back(row.speaker);
    }
    operations.storeRows(segments, labels);
}

} // namespace

void EchoAttributedMeetingPath::process(Operations &operations)
{
    const std::string micPath = operations.job().audioPath;
    // A microphone path without the track suffix names no separate system
    // track; compared with itself, the user's own speech would count as echo.
    const std::optional<std::string> systemPath = RecordingProcessing::systemTrackPath(micPath);
    print("processMeetingWithEchoCancellation (voiceprint echo attribution)");
    print("micPath: " + micPath);
    print("systemPath: " + systemPath.value_or(micPath));

    // Both tracks are prepared before anything is transcribed: a fault of the
    // moment on either holds the whole job back.
    const RecordingProcessing::MeetingTrack mic = RecordingProcessing::prepareMeetingTrack(operations, micPath);
    if (!mic.copy) {
        // Without the user's track there is nothing to attribute: the job fails
        // rather than completing without rows, and the line says why.
        print("Mic audio cannot be used: " + mic.leftOutReason + "; the job fails");
        mic.throwWhyLeftOut();
    }
    const RecordingProcessing::MeetingTrack system = RecordingProcessing::prepareSystemTrack(operations);
    if (!system.copy) {
        operations.leaveOut("system audio track", system.leftOutReason);
        processMicOnly(*mic.copy, std::nullopt, operations);
        return;
    }

    print("Analyzing audio similarity for speaker attribution...");
    EchoAttributedMeeting::Analysis analysis;
    try {
        analysis = operations.analyzeSimilarity(*mic.copy, *system.copy);
    } catch (const AudioEchoCancellation::Error &error) {
        // Only the system track may be left out, and only for its own bytes.
        if (!error.file().empty() && error.file() == *mic.copy)
            throwForTrack("microphone audio track", micPath, error);
        if (!error.file().empty() && !RecordingProcessing::refusesTrack(error))
            throwForTrack("system audio track", systemPath.value_or(micPath), error);
        leaveOutSystemTrackFor(operations, error, "The similarity analysis");
        processMicOnly(*mic.copy, std::nullopt, operations);
        return;
    } catch (const std::exception &error) {
        leaveOutSystemTrackFor(operations, error, "The similarity analysis");
        processMicOnly(*mic.copy, std::nullopt, operations);
        return;
    }
    for (const auto &line : EchoAttributedMeeting::analysisLines(analysis))
        Console::print(line);
    const SmartSpeakerMode mode = operations.effectiveSpeakerMode();

    operations.setProgress(0);
    print("Transcribing system audio...");
    EchoAttributedMeeting::Segments systemSegments;
    try {
        systemSegments = operations.transcribe(*system.copy, {0, 0.4}).segments;
    } catch (const std::exception &error) {
        // The loudness comparison still tells the user's speech from the echo.
        leaveOutSystemTrackFor(operations, error, "The system audio's transcription");
        processMicOnly(*mic.copy, analysis, operations);
        return;
    }
    print("System transcription complete - " + std::to_string(systemSegments.size()) + " segments");
    const auto systemTurns = operations.diarizeTrack(*system.copy, "system").value_or(EchoAttributedMeeting::Turns{});
    operations.setProgress(0.5);

    print("Transcribing mic audio...");
    const auto micSegments = operations.transcribe(*mic.copy, {0.5, 0.4}).segments;
    print("Mic transcription complete - " + std::to_string(micSegments.size()) + " segments");
    const auto micTurns = operations.diarizeTrack(*mic.copy, "mic").value_or(EchoAttributedMeeting::Turns{});
    operations.setProgress(1);

    const auto pass = EchoAttributedMeeting::decide(systemSegments, systemTurns, micSegments, micTurns, analysis, mode);
    store(operations, pass.rows);
    Console::print(pass.completionLine());
}

void EchoAttributedMeetingPath::processMicOnly(const std::filesystem::path &micCopy,
                                               const std::optional<EchoAttributedMeeting::Analysis> &analysis,
                                               Operations &operations)
{
    print("Transcribing mic audio (mic-only meeting path)...");
    operations.setProgress(0);
    const auto segments = operations.transcribe(micCopy, {0, 1}).segments;
    const auto base = EchoAttributedMeeting::micOnlyBaseLabels(segments, analysis);
    const auto labels =
        operations.splitBucketsIntoSpeakers(base, segments, micCopy, operations.effectiveSpeakerMode());
    if (labels.size() != segments.size())
        throw std::logic_error("Speaker labels do not match the transcript segments");
    operations.storeRows(segments, labels);
    Console::print(EchoAttributedMeeting::micOnlyCompletionLine(labels));
}
