#include "OCR/RecordingProcessing.h"

#include "OCR/EchoAttributedMeetingPath.h"
#include "Platform/Core/Console.h"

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

bool exists(const std::string &path)
{
    std::error_code error;
    return std::filesystem::exists(path, error);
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
    steps.storeTranscripts(result, "Speaker", copy, steps.effectiveSpeakerMode() != SmartSpeakerMode::off);
    return result.segments.size();
}

} // namespace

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
    steps.storeTranscripts(result, "Speaker", copy, steps.effectiveSpeakerMode() != SmartSpeakerMode::off);
    Console::print("TranscriptionQueue: Single-source meeting transcription complete - " +
                   std::to_string(result.segments.size()) + " segments");
}

void processMeetingRecording(TranscriptionJobSteps &steps)
{
    const std::string micPath = steps.job().audioPath;
    const std::optional<std::string> systemPath = systemTrackPath(micPath);
    Console::print("TranscriptionQueue: processMeetingRecording - micPath: " + micPath);
    Console::print("TranscriptionQueue: processMeetingRecording - systemPath: " + systemPath.value_or("(none)"));
    Console::print("TranscriptionQueue: Mic file exists: " + yesNo(exists(micPath)) + " or enc: " +
                   yesNo(exists(micPath + ".enc")));
    if (systemPath)
        Console::print("TranscriptionQueue: System file exists: " + yesNo(exists(*systemPath)) + " or enc: " +
                       yesNo(exists(*systemPath + ".enc")));

    std::size_t total = 0;
    bool preparedAny = false;
    std::exception_ptr firstFailure;
    // A track that cannot be prepared is skipped, with its error printed; the
    // first error fails the job when no track could be prepared at all.
    const auto prepare = [&](const std::string &path) -> std::optional<std::filesystem::path> {
        try {
            return steps.prepareAudioFile(path);
        } catch (const TranscriptionJobError &) {
            throw; // the queue stops
        } catch (const std::exception &error) {
            Console::print("TranscriptionQueue: Could not prepare " + path + ": " + error.what());
            if (!firstFailure)
                firstFailure = std::current_exception();
            return std::nullopt;
        }
    };

    if (const auto micCopy = prepare(micPath)) {
        preparedAny = true;
        Console::print("TranscriptionQueue: Transcribing mic audio...");
        steps.setProgress(0);
        const AppTranscriptionResult result = steps.transcribe(*micCopy, ProgressBand{0, 0.5});
        steps.storeTranscripts(result, "You", *micCopy, SmartSpeakerModes::diarizeYou(steps.effectiveSpeakerMode()));
        Console::print("TranscriptionQueue: Mic transcription complete - " + std::to_string(result.segments.size()) +
                       " segments");
        total += result.segments.size();
    } else {
        Console::print("TranscriptionQueue: Mic audio file not found at " + micPath);
    }

    const std::optional<std::filesystem::path> systemCopy = systemPath ? prepare(*systemPath) : std::nullopt;
    if (systemCopy) {
        preparedAny = true;
        Console::print("TranscriptionQueue: Transcribing system audio...");
        steps.setProgress(0.5);
        const AppTranscriptionResult result = steps.transcribe(*systemCopy, ProgressBand{0.5, 0.5});
        steps.storeTranscripts(result, "Others", *systemCopy,
                               SmartSpeakerModes::diarizeOthers(steps.effectiveSpeakerMode()));
        Console::print("TranscriptionQueue: System transcription complete - " + std::to_string(result.segments.size()) +
                       " segments");
        total += result.segments.size();
    } else {
        Console::print("TranscriptionQueue: System audio file not found at " + systemPath.value_or(micPath));
    }

    if (!preparedAny) {
        if (firstFailure)
            std::rethrow_exception(firstFailure);
        throw TranscriptionJobError::audioFileNotFound();
    }
    Console::print("TranscriptionQueue: Meeting transcription complete - " + std::to_string(total) + " total segments");
}

} // namespace RecordingProcessing
