#include "OCR/EchoAttributedMeetingPath.h"

#include "OCR/RecordingProcessing.h"
#include "OCR/TranscriptionEngineError.h"
#include "Platform/Core/Console.h"

#include <exception>
#include <stdexcept>

namespace {

using Operations = TranscriptionJobSteps;

void print(const std::string &line)
{
    Console::print("TranscriptionQueue: " + line);
}

// A prepared copy of a track; an error counts as no copy and is kept in
// `error`, except the queue's own stop, which ends the job at once.
std::optional<std::filesystem::path> prepare(Operations &operations, const std::string &plainPath,
                                             std::exception_ptr &error)
{
    try {
        return operations.prepareAudioFile(plainPath);
    } catch (const TranscriptionJobError &) {
        throw;
    } catch (...) {
        error = std::current_exception();
        return std::nullopt;
    }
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

    std::exception_ptr micError;
    const auto micCopy = prepare(operations, micPath, micError);
    if (!micCopy) {
        // Without the user's track there is nothing to attribute: the job fails
        // rather than completing without rows, and the line says why.
        if (!micError) {
            print("Mic audio file not found at " + micPath + "; the job fails");
            throw TranscriptionJobError::audioFileNotFound();
        }
        try {
            std::rethrow_exception(micError);
        } catch (const std::exception &error) {
            print("Mic audio could not be opened (" + std::string(error.what()) + "); the job fails");
            throw;
        }
    }

    std::exception_ptr systemError;
    const auto systemCopy = systemPath ? prepare(operations, *systemPath, systemError) : std::nullopt;
    if (!systemCopy) {
        print("No system audio available, transcribing mic without attribution");
        processMicOnly(*micCopy, std::nullopt, operations);
        return;
    }

    print("Analyzing audio similarity for speaker attribution...");
    EchoAttributedMeeting::Analysis analysis;
    try {
        analysis = operations.analyzeSimilarity(*micCopy, *systemCopy);
    } catch (const TranscriptionJobError &) {
        throw;
    } catch (const std::exception &error) {
        print(std::string("Similarity analysis failed: ") + error.what());
        print("No similarity analysis, falling back to mic-only transcription");
        processMicOnly(*micCopy, std::nullopt, operations);
        return;
    }
    for (const auto &line : EchoAttributedMeeting::analysisLines(analysis))
        Console::print(line);
    const SmartSpeakerMode mode = operations.effectiveSpeakerMode();

    operations.setProgress(0);
    print("Transcribing system audio...");
    EchoAttributedMeeting::Segments systemSegments;
    try {
        systemSegments = operations.transcribe(*systemCopy, {0, 0.4}).segments;
    } catch (const TranscriptionJobError &) {
        throw; // the queue stops
    } catch (const std::exception &error) {
        // A broken model would fail the microphone's track as well: the job fails at once.
        if (const auto *engine = dynamic_cast<const TranscriptionEngineError *>(&error);
            engine && engine->kind() == TranscriptionEngineError::Kind::modelOutputNotFinite)
            throw;
        print(std::string("System transcription failed: ") + error.what() +
              "; falling back to mic-only with RMS attribution");
        processMicOnly(*micCopy, analysis, operations);
        return;
    }
    print("System transcription complete - " + std::to_string(systemSegments.size()) + " segments");
    const auto systemTurns = operations.diarizeTrack(*systemCopy, "system").value_or(EchoAttributedMeeting::Turns{});
    operations.setProgress(0.5);

    print("Transcribing mic audio...");
    const auto micSegments = operations.transcribe(*micCopy, {0.5, 0.4}).segments;
    print("Mic transcription complete - " + std::to_string(micSegments.size()) + " segments");
    const auto micTurns = operations.diarizeTrack(*micCopy, "mic").value_or(EchoAttributedMeeting::Turns{});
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
