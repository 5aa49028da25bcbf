#include "OCR/RecordingProcessing.h"

#include "OCR/EchoAttributedMeetingPath.h"
#include "OCR/TranscriptionEngineError.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/ExceptionDescription.h"

#include <exception>
#include <filesystem>

namespace RecordingProcessing {

namespace {

bool startsWith(const std::string &text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string yesNo(bool value)
{
    return value ? "true" : "false";
}

// The one track of a plain or single-source recording, prepared, or the job's failure.
std::filesystem::path prepareOnlyTrack(TranscriptionJobSteps &steps)
{
    const std::optional<std::filesystem::path> copy = steps.prepareAudioFile(steps.job().audioPath);
    if (!copy)
        throw TranscriptionJobError::audioFileNotFound();
    return *copy;
}

std::size_t transcribeOnlyTrack(TranscriptionJobSteps &steps)
{
    const std::filesystem::path copy = prepareOnlyTrack(steps);
    const AppTranscriptionResult result = steps.transcribe(copy, ProgressBand{});
    steps.storeRows(result.segments,
                    steps.speakerLabels(result, "Speaker", copy, steps.effectiveSpeakerMode() != SmartSpeakerMode::off));
    return result.segments.size();
}

} // namespace

void MeetingTrack::throwWhyLeftOut() const
{
    if (refusal)
        std::rethrow_exception(refusal);
    throw TranscriptionJobError::audioFileNotFound();
}

bool refusesTrack(const std::exception &error)
{
    // Only a refusal of the track's own bytes leaves it out; a failure of the
    // moment, or one that names no cause, ends the job (which tries the
    // latter a few times).
    if (dynamic_cast<const TranscriptionJobError *>(&error) || knownCauseOf(error) != FailureCause::content)
        return false;
    using Kind = TranscriptionEngineError::Kind;
    const auto *engine = dynamic_cast<const TranscriptionEngineError *>(&error);
    return !engine || engine->kind() == Kind::transcriptionFailed || engine->kind() == Kind::audioFormatNotSupported ||
           engine->kind() == Kind::audioFileNotFound;
}

MeetingTrack prepareMeetingTrack(TranscriptionJobSteps &steps, const std::string &plainPath)
{
    MeetingTrack track;
    try {
        track.copy = steps.prepareAudioFile(plainPath);
    } catch (const std::exception &error) {
        if (!refusesTrack(error))
            throw;
        track.leftOutReason = plainPath + " was refused: " + describeFailure(error);
        track.refusal = std::current_exception();
        return track;
    }
    if (!track.copy)
        track.leftOutReason = "there is no file at " + plainPath + " nor at " + plainPath + ".enc";
    return track;
}

MeetingTrack prepareSystemTrack(TranscriptionJobSteps &steps)
{
    const std::string &micPath = steps.job().audioPath;
    if (const std::optional<std::string> systemPath = systemTrackPath(micPath))
        return prepareMeetingTrack(steps, *systemPath);
    return MeetingTrack{std::nullopt, "the recording " + micPath + " names no system audio track", nullptr};
}

std::optional<std::string> systemTrackPath(const std::string &micPath)
{
    static constexpr std::string_view mic = "-mic.m4a";
    static constexpr std::string_view system = "-system.m4a";
    if (micPath.find(mic) == std::string::npos)
        return std::nullopt;
    std::string path = micPath;
    for (std::size_t at = path.find(mic); at != std::string::npos; at = path.find(mic, at + system.size()))
        path.replace(at, mic.size(), system);
    return path;
}

void processRecording(TranscriptionJobSteps &steps, const std::string &source)
{
    const TranscriptionJobRecord &job = steps.job();
    Console::print("TranscriptionQueue: Audio segment " + std::to_string(job.audioSegmentId) + " - source: '" + source +
                   "', path: " + job.audioPath);
    if (startsWith(source, "meeting:both:")) {
        const bool headphones = source.find(":headphones") != std::string::npos;
        Console::print("TranscriptionQueue: Dual-track mode - headphones: " + yesNo(headphones));
        if (headphones) {
            processMeetingRecording(steps);
            return;
        }
        Console::print("TranscriptionQueue: No headphones - applying echo cancellation");
        EchoAttributedMeetingPath::process(steps);
        return;
    }
    if (startsWith(source, "meeting:")) {
        const std::string mode = source.substr(8);
        Console::print("TranscriptionQueue: Capture mode: " + mode);
        if (mode == "both")
            Console::print("TranscriptionQueue: Legacy meeting:both - using mic audio only");
        processSingleSourceMeeting(steps);
        return;
    }
    if (job.audioPath.find("-mic.m4a") != std::string::npos) {
        Console::print("TranscriptionQueue: Legacy dual-track detection - using mic audio only");
        processSingleSourceMeeting(steps);
        return;
    }
    processPlainRecording(steps);
}

void processPlainRecording(TranscriptionJobSteps &steps)
{
    transcribeOnlyTrack(steps);
}

void processSingleSourceMeeting(TranscriptionJobSteps &steps)
{
    const std::filesystem::path copy = prepareOnlyTrack(steps);
    Console::print("TranscriptionQueue: Transcribing single-source meeting audio...");
    const AppTranscriptionResult result = steps.transcribe(copy, ProgressBand{});
    steps.storeRows(result.segments,
                    steps.speakerLabels(result, "Speaker", copy, steps.effectiveSpeakerMode() != SmartSpeakerMode::off));
    Console::print("TranscriptionQueue: Single-source meeting transcription complete - " +
                   std::to_string(result.segments.size()) + " segments");
}

void processMeetingRecording(TranscriptionJobSteps &steps)
{
    const std::string micPath = steps.job().audioPath;
    const std::optional<std::string> systemPath = systemTrackPath(micPath);
    Console::print("TranscriptionQueue: processMeetingRecording - micPath: " + micPath);
    Console::print("TranscriptionQueue: processMeetingRecording - systemPath: " + systemPath.value_or("(none)"));

    // Both tracks are prepared before anything is transcribed or stored, both
    // are transcribed and labelled before anything is stored, and both sides'
    // rows are stored as one pass that takes the place of the recording's
    // earlier rows: a failure of either ends the job with nothing of the
    // meeting written, and a job run again stores each side once.
    const MeetingTrack mic = prepareMeetingTrack(steps, micPath);
    const MeetingTrack system = prepareSystemTrack(steps);
    if (!mic.copy && !system.copy) {
        // Nothing to transcribe: a refusal says more than an absence.
        if (!mic.refusal && system.refusal)
            system.throwWhyLeftOut();
        mic.throwWhyLeftOut();
    }
    if (!mic.copy)
        steps.leaveOut("microphone track", mic.leftOutReason);
    if (!system.copy)
        steps.leaveOut("system audio track", system.leftOutReason);

    std::optional<AppTranscriptionResult> micResult;
    std::optional<AppTranscriptionResult> systemResult;
    if (mic.copy) {
        Console::print("TranscriptionQueue: Transcribing mic audio...");
        steps.setProgress(0);
        micResult = steps.transcribe(*mic.copy, ProgressBand{0, 0.5});
        Console::print("TranscriptionQueue: Mic transcription complete - " + std::to_string(micResult->segments.size()) +
                       " segments");
    }
    if (system.copy) {
        Console::print("TranscriptionQueue: Transcribing system audio...");
        steps.setProgress(0.5);
        systemResult = steps.transcribe(*system.copy, ProgressBand{0.5, 0.5});
        Console::print("TranscriptionQueue: System transcription complete - " +
                       std::to_string(systemResult->segments.size()) + " segments");
    }

    const SmartSpeakerMode mode = steps.effectiveSpeakerMode();
    std::vector<AppTranscriptionSegment> segments;
    std::vector<std::string> labels;
    const auto add = [&](const AppTranscriptionResult &result, const std::vector<std::string> &sideLabels) {
        segments.insert(segments.end(), result.segments.begin(), result.segments.end());
        labels.insert(labels.end(), sideLabels.begin(), sideLabels.end());
    };
    if (micResult)
        add(*micResult, steps.speakerLabels(*micResult, "You", *mic.copy, SmartSpeakerModes::diarizeYou(mode)));
    if (systemResult)
        add(*systemResult, steps.speakerLabels(*systemResult, "Others", *system.copy, SmartSpeakerModes::diarizeOthers(mode)));
    steps.storeRows(segments, labels);
    const std::size_t total = segments.size();
    Console::print("TranscriptionQueue: Meeting transcription complete - " + std::to_string(total) + " total segments");
}

} // namespace RecordingProcessing
