#include "OCR/EchoAttributedMeetingPath.h"
#include "OCR/RecordingProcessing.h"
#include "OCR/TranscriptionEngine.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Crypto.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <new>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

using Analysis = EchoAttributedMeeting::Analysis;
using Segments = EchoAttributedMeeting::Segments;
using Turns = EchoAttributedMeeting::Turns;
using Row = EchoAttributedMeeting::Row;

const std::string micPath = "/data/audio/2026/12/14/meeting-09-00-00-mic.m4a";
const std::string systemPath = "/data/audio/2026/12/14/meeting-09-00-00-system.m4a";
const fs::path micCopy = "/private/mic-copy.m4a";
const fs::path systemCopy = "/private/system-copy.m4a";

const Segments scriptedSegments = {{"budget review first", 0, 3, -0.2}, {"shipping dates move", 4, 7, -0.3}};

// Windows every 0.5 s: micOnly up to 2.5 s, then mixed, duplicate from 4 s.
Analysis meetingAnalysis()
{
    Analysis analysis;
    analysis.totalDuration = 8;
    for (int i = 0; i < 14; ++i) {
        Analysis::Window window;
        window.startTime = i * 0.5;
        window.classification = i < 6   ? Analysis::Classification::micOnly
                                : i < 8 ? Analysis::Classification::mixed
                                        : Analysis::Classification::duplicate;
        analysis.windows.push_back(window);
    }
    analysis.micOnlyRegions = {{0, 2.9}};
    analysis.duplicateRegions = {{4, 6.9}};
    return analysis;
}

// The job's steps with scripted answers.
struct ScriptedOperations : TranscriptionJobSteps
{
    struct Prepared
    {
        std::optional<fs::path> copy;
        std::exception_ptr error; // thrown when set
    };

    std::map<std::string, Prepared> files = {{micPath, {micCopy, {}}}, {systemPath, {systemCopy, {}}}};
    Analysis analysis = meetingAnalysis();
    std::exception_ptr analysisFailure; // thrown by the analysis when set
    // A transcription that is not a result throws this engine error.
    std::map<fs::path, TranscriptionEngine::Outcome> transcriptions = {
        {micCopy, AppTranscriptionResult{"", scriptedSegments}}, {systemCopy, AppTranscriptionResult{"", scriptedSegments}}};
    std::map<std::string, Turns> turns;
    // Labels the speaker split answers with; the base labels when empty.
    std::vector<std::string> splitLabels;
    bool storeFails = false;
    // The queue stops while this track is prepared or transcribed.
    std::string stopAt;
    SmartSpeakerMode mode = SmartSpeakerMode::off;

    std::vector<std::string> prepared;
    std::vector<fs::path> transcribed;
    std::vector<double> progress;
    std::vector<std::vector<std::string>> splitRequests;
    std::vector<std::vector<Row>> stores;

    TranscriptionJobRecord record = [] {
        TranscriptionJobRecord job;
        job.audioPath = micPath;
        return job;
    }();

    const TranscriptionJobRecord &job() const override { return record; }
    SmartSpeakerMode effectiveSpeakerMode() const override { return mode; }

    std::optional<fs::path> prepareAudioFile(const std::string &plainPath) override
    {
        prepared.push_back(plainPath);
        if (plainPath == stopAt)
            throw TranscriptionJobError::stopped();
        const auto found = files.find(plainPath);
        if (found == files.end())
            return std::nullopt;
        if (found->second.error)
            std::rethrow_exception(found->second.error);
        return found->second.copy;
    }

    Analysis analyzeSimilarity(const fs::path &mic, const fs::path &system) override
    {
        EXPECT_EQ(mic, micCopy);
        EXPECT_EQ(system, systemCopy);
        if (analysisFailure)
            std::rethrow_exception(analysisFailure);
        return analysis;
    }

    AppTranscriptionResult transcribe(const fs::path &copy, ProgressBand band) override
    {
        transcribed.push_back(copy);
        if (copy == stopAt)
            throw TranscriptionJobError::stopped();
        for (double fraction : {0.5, 1.0})
            progress.push_back(band.offset + fraction * band.scale);
        const auto &outcome = transcriptions.at(copy);
        if (const auto *error = std::get_if<TranscriptionEngineError>(&outcome))
            throw *error;
        return std::get<AppTranscriptionResult>(outcome);
    }

    void setProgress(double value) override { progress.push_back(value); }

    std::optional<Turns> diarizeTrack(const fs::path &copy, const std::string &name) override
    {
        EXPECT_EQ(copy, name == "system" ? systemCopy : micCopy);
        if (turns[name].empty())
            return std::nullopt;
        return turns[name];
    }

    std::vector<std::string> splitBucketsIntoSpeakers(const std::vector<std::string> &baseSpeakers,
                                                      const Segments &segments, const fs::path &copy,
                                                      SmartSpeakerMode splitMode) override
    {
        EXPECT_EQ(copy, micCopy);
        EXPECT_EQ(splitMode, mode);
        EXPECT_EQ(baseSpeakers.size(), segments.size());
        splitRequests.push_back(baseSpeakers);
        return splitLabels.empty() ? baseSpeakers : splitLabels;
    }

    std::vector<std::string> speakerLabels(const AppTranscriptionResult &, const std::string &, const fs::path &, bool) override
    {
        ADD_FAILURE() << "the meeting labels its rows from the two-track analysis";
        return {};
    }

    void storeRows(const Segments &segments, const std::vector<std::string> &labels) override
    {
        EXPECT_EQ(segments.size(), labels.size());
        if (storeFails)
            throw std::runtime_error("Failed to store transcript: disk I/O error");
        std::vector<Row> rows;
        for (std::size_t i = 0; i < segments.size() && i < labels.size(); ++i)
            rows.push_back({segments[i], labels[i]});
        stores.push_back(rows);
    }
};

struct Outcome
{
    std::string error; // empty: the job completes
    std::optional<FailureCause> cause; // the error's, as the job reads it; none when it named none
    std::vector<std::string> lines;
};

Outcome runPath(ScriptedOperations &operations, const std::string &audioPath = micPath)
{
    ConsoleCapture console;
    Outcome outcome;
    try {
        operations.record.audioPath = audioPath;
        EchoAttributedMeetingPath::process(operations);
    } catch (const std::exception &error) {
        outcome.error = error.what();
        outcome.cause = knownCauseOf(error);
    }
    outcome.lines = console.linesStartingWith("TranscriptionQueue: ");
    return outcome;
}

std::vector<std::pair<std::string, std::string>> speakersAndTexts(const std::vector<Row> &rows)
{
    std::vector<std::pair<std::string, std::string>> made;
    for (const auto &row : rows)
        made.emplace_back(row.speaker, row.segment.text);
    return made;
}

// Progress values as published, compared to the bands' exact figures.
void expectProgress(const std::vector<double> &published, const std::vector<double> &expected)
{
    ASSERT_EQ(published.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(published[i], expected[i], 1e-12) << "at " << i;
}

} // namespace

TEST(EchoAttributedMeetingPathTest, SystemTrackBesideTheMicrophoneTrack)
{
    EXPECT_EQ(RecordingProcessing::systemTrackPath(micPath), systemPath);
    EXPECT_EQ(RecordingProcessing::systemTrackPath("/a-mic.m4a/b-mic.m4a"), "/a-system.m4a/b-system.m4a");
    EXPECT_EQ(RecordingProcessing::systemTrackPath("/audio/imported-09-00-00.m4a"), std::nullopt);
}

TEST(EchoAttributedMeetingPathTest, BothTracksGiveOnePassWithTheEchoDropped)
{
    ScriptedOperations operations;
    const Outcome outcome = runPath(operations);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.lines,
              (std::vector<std::string>{
                  "TranscriptionQueue: processMeetingWithEchoCancellation (voiceprint echo attribution)",
                  "TranscriptionQueue: micPath: " + micPath,
                  "TranscriptionQueue: systemPath: " + systemPath,
                  "TranscriptionQueue: Analyzing audio similarity for speaker attribution...",
                  "TranscriptionQueue: Similarity analysis complete",
                  "TranscriptionQueue: - System-dominant (Others): 36%",
                  "TranscriptionQueue: - User-dominant (You): 36%",
                  "TranscriptionQueue: Transcribing system audio...",
                  "TranscriptionQueue: System transcription complete - 2 segments",
                  "TranscriptionQueue: Transcribing mic audio...",
                  "TranscriptionQueue: Mic transcription complete - 2 segments",
                  "TranscriptionQueue: Meeting transcription complete - system: 2 segments, mic: 1 kept / 1 dropped as "
                  "echo, echo clusters: 0, distinct speakers: 2 [\"Others\", \"You\"]",
              }));
    // The bands: 0, the system's fraction x 0.4, 0.5, 0.5 + the mic's x 0.4, 1.
    expectProgress(operations.progress, {0, 0.2, 0.4, 0.5, 0.7, 0.9, 1});
    EXPECT_EQ(operations.transcribed, (std::vector<fs::path>{systemCopy, micCopy}));
    ASSERT_EQ(operations.stores.size(), 1u);
    EXPECT_EQ(operations.stores[0], (std::vector<Row>{{scriptedSegments[0], "Others"},
                                                      {scriptedSegments[1], "Others"},
                                                      {scriptedSegments[0], "You"}}));
    EXPECT_TRUE(operations.splitRequests.empty());
}

TEST(EchoAttributedMeetingPathTest, TurnsAndVoiceprintsReachTheDecision)
{
    ScriptedOperations operations;
    operations.mode = SmartSpeakerMode::both;
    const std::vector<float> user = {1, 0}, other = {0, 1};
    operations.turns["system"] = {{4, 7, "1", other, 1.0f}};
    // The user speaks again at 4 s over the echo: the voiceprints keep that
    // segment although loudness would drop it.
    operations.turns["mic"] = {{0, 3, "1", user, 1.0f}, {4, 7, "2", user, 1.0f}};
    const Outcome outcome = runPath(operations);
    EXPECT_EQ(outcome.error, "");
    ASSERT_EQ(operations.stores.size(), 1u);
    EXPECT_EQ(speakersAndTexts(operations.stores[0]),
              (std::vector<std::pair<std::string, std::string>>{{"Others", "budget review first"},
                                                                {"Others 1", "shipping dates move"},
                                                                {"You 1", "budget review first"},
                                                                {"You 2", "shipping dates move"}}));
    EXPECT_EQ(outcome.lines.back(), "TranscriptionQueue: Meeting transcription complete - system: 2 segments, mic: 2 "
                                    "kept / 0 dropped as echo, echo clusters: 0, distinct speakers: 4 [\"Others\", "
                                    "\"Others 1\", \"You 1\", \"You 2\"]");
}

// Bytes read and refused: a tampered container.
std::exception_ptr refusal()
{
    return std::make_exception_ptr(Crypto::CryptoError(Crypto::CryptoError::Code::authenticationFailure));
}
const std::string refused = "The operation couldn\u2019t be completed. (authenticationFailure)";

// A track that cannot be opened now: the process has no descriptor left.
std::exception_ptr ofTheMoment(const std::string &path)
{
    const fs::path file(path);
    return std::make_exception_ptr(ConfinedFileError(ConfinedFileError::Kind::unreadable, file.parent_path(),
                                                     file.filename(), "cannot be opened: Too many open files", EMFILE));
}

// The comparison's decoder could not have its buffer.
std::exception_ptr analysisOutOfMemory()
{
    try {
        try {
            throw std::bad_alloc();
        } catch (const std::bad_alloc &) {
            std::throw_with_nested(AudioEchoCancellation::Error::audioFileLoadFailed("Could not create buffer for: mic.m4a"));
        }
    } catch (...) {
        return std::current_exception();
    }
}

TEST(EchoAttributedMeetingPathTest, FallbacksAndFailures)
{
    const auto missing = [](ScriptedOperations &o) { o.files.erase(systemPath); };
    const std::string withoutSystem = "Transcribed without the system audio track: ";
    struct Case
    {
        const char *name;
        std::function<void(ScriptedOperations &)> script;
        std::string audioPath;
        std::string error;                           // empty: completes
        std::vector<fs::path> transcribed;
        std::vector<std::vector<std::string>> split; // base labels handed to the speaker split
        std::vector<std::string> storedSpeakers;     // empty: nothing stored
        std::vector<std::string> expectedLines;      // lines that must appear
        std::vector<double> progress;
        std::string note;                            // what the job's row keeps
    };
    const Case cases[] = {
        {"microphone track missing, system present",
         [](ScriptedOperations &o) { o.files.erase(micPath); }, micPath, "Audio file not found", {}, {}, {},
         {"TranscriptionQueue: Mic audio cannot be used: there is no file at " + micPath + " nor at " + micPath +
          ".enc; the job fails"},
         {}, ""},
        {"microphone track refused", [](ScriptedOperations &o) { o.files[micPath].error = refusal(); }, micPath, refused,
         {}, {}, {}, {"TranscriptionQueue: Mic audio cannot be used: " + micPath + " was refused: " + refused + "; the job fails"},
         {}, ""},
        {"microphone track unreadable now", [](ScriptedOperations &o) { o.files[micPath].error = ofTheMoment(micPath); },
         micPath, micPath + " cannot be opened: Too many open files", {}, {}, {}, {}, {}, ""},
        {"system track missing", missing, micPath, "", {micCopy}, {{"Speaker", "Speaker"}}, {"Speaker", "Speaker"},
         {"TranscriptionQueue: " + withoutSystem + "there is no file at " + systemPath + " nor at " + systemPath + ".enc",
          "TranscriptionQueue: Transcribing mic audio (mic-only meeting path)...",
          "TranscriptionQueue: Meeting transcription complete - 2 segments (You: 0, Others: 2, distinct speakers: 1)"},
         {0, 0.5, 1}, withoutSystem + "there is no file at " + systemPath + " nor at " + systemPath + ".enc"},
        {"system track refused, numbered by the split",
         [](ScriptedOperations &o) {
             o.files[systemPath].error = refusal();
             o.mode = SmartSpeakerMode::both;
             o.splitLabels = {"Speaker 1", "Speaker 2"};
         },
         micPath, "", {micCopy}, {{"Speaker", "Speaker"}}, {"Speaker 1", "Speaker 2"},
         {"TranscriptionQueue: Meeting transcription complete - 2 segments (You: 0, Others: 2, distinct speakers: 2)"},
         {0, 0.5, 1}, withoutSystem + systemPath + " was refused: " + refused},
        // A fault of the moment on either track holds the whole job back.
        {"system track unreadable now", [](ScriptedOperations &o) { o.files[systemPath].error = ofTheMoment(systemPath); },
         micPath, systemPath + " cannot be opened: Too many open files", {}, {}, {}, {}, {}, ""},
        {"a path without the microphone suffix is never compared with itself", nullptr,
         "/data/audio/meeting-09-00-00.m4a", "", {micCopy}, {{"Speaker", "Speaker"}}, {"Speaker", "Speaker"},
         {"TranscriptionQueue: " + withoutSystem + "the recording /data/audio/meeting-09-00-00.m4a names no system audio track"},
         {0, 0.5, 1}, withoutSystem + "the recording /data/audio/meeting-09-00-00.m4a names no system audio track"},
        {"analysis refuses the tracks",
         [](ScriptedOperations &o) {
             o.analysisFailure = std::make_exception_ptr(AudioEchoCancellation::Error::insufficientData());
         },
         micPath, "", {micCopy}, {{"Speaker", "Speaker"}}, {"Speaker", "Speaker"}, {}, {0, 0.5, 1},
         withoutSystem + "The similarity analysis failed: Insufficient audio data for echo cancellation"},
        {"analysis out of memory", [](ScriptedOperations &o) { o.analysisFailure = analysisOutOfMemory(); }, micPath,
         "Audio file load failed: Could not create buffer for: mic.m4a", {}, {}, {}, {}, {}, ""},
        {"system transcription refused: loudness labels, nothing dropped",
         [](ScriptedOperations &o) { o.transcriptions[systemCopy] = TranscriptionEngineError::transcriptionFailed("decoder stopped"); },
         micPath, "", {systemCopy, micCopy}, {{"You", "Others"}}, {"You", "Others"},
         {"TranscriptionQueue: " + withoutSystem + "The system audio's transcription failed: Transcription failed: decoder stopped",
          "TranscriptionQueue: Meeting transcription complete - 2 segments (You: 1, Others: 1, distinct speakers: 2)"},
         {0, 0.2, 0.4, 0, 0.5, 1}, withoutSystem + "The system audio's transcription failed: Transcription failed: decoder stopped"},
        {"system transcription out of memory",
         [](ScriptedOperations &o) {
             o.transcriptions[systemCopy] = TranscriptionEngineError::transcriptionFailed("no memory", FailureCause::memory);
         },
         micPath, "Transcription failed: no memory", {systemCopy}, {}, {}, {}, {0, 0.2, 0.4}, ""},
        {"the model gives no finite output on the system track",
         [](ScriptedOperations &o) { o.transcriptions[systemCopy] = TranscriptionEngineError::modelOutputNotFinite("NaN"); },
         micPath, "NaN", {systemCopy}, {}, {}, {}, {0, 0.2, 0.4}, ""},
        {"microphone transcription fails: nothing of either track is stored",
         [](ScriptedOperations &o) { o.transcriptions[micCopy] = TranscriptionEngineError::transcriptionFailed("decoder stopped"); },
         micPath, "Transcription failed: decoder stopped", {systemCopy, micCopy}, {}, {}, {},
         {0, 0.2, 0.4, 0.5, 0.7, 0.9}, ""},
        {"the fallback's transcription fails",
         [&](ScriptedOperations &o) {
             missing(o);
             o.transcriptions[micCopy] = TranscriptionEngineError::audioFormatNotSupported();
         },
         micPath, "Audio format not supported", {micCopy}, {}, {}, {}, {0, 0.5, 1},
         withoutSystem + "there is no file at " + systemPath + " nor at " + systemPath + ".enc"},
        // Stopping the queue ends the job where it is: no fallback runs.
        {"the queue stops while the system track is prepared", [](ScriptedOperations &o) { o.stopAt = systemPath; },
         micPath, "The transcription queue stopped", {}, {}, {}, {}, {}, ""},
        {"the queue stops while the system track is transcribed",
         [](ScriptedOperations &o) { o.stopAt = systemCopy.string(); }, micPath, "The transcription queue stopped",
         {systemCopy}, {}, {}, {}, {0}, ""},
        {"the pass cannot be stored", [](ScriptedOperations &o) { o.storeFails = true; }, micPath,
         "Failed to store transcript: disk I/O error", {systemCopy, micCopy}, {}, {}, {},
         {0, 0.2, 0.4, 0.5, 0.7, 0.9, 1}, ""},
        {"the fallback's pass cannot be stored",
         [&](ScriptedOperations &o) {
             missing(o);
             o.storeFails = true;
         },
         micPath, "Failed to store transcript: disk I/O error", {micCopy}, {{"Speaker", "Speaker"}}, {}, {},
         {0, 0.5, 1}, withoutSystem + "there is no file at " + systemPath + " nor at " + systemPath + ".enc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOperations operations;
        operations.files[c.audioPath] = {micCopy, operations.files[micPath].error};
        if (c.script)
            c.script(operations);
        const Outcome outcome = runPath(operations, c.audioPath);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(operations.transcribed, c.transcribed);
        EXPECT_EQ(operations.splitRequests, c.split);
        std::vector<std::string> stored;
        for (const auto &pass : operations.stores)
            for (const auto &row : pass)
                stored.push_back(row.speaker);
        EXPECT_EQ(stored, c.storedSpeakers);
        for (const auto &line : c.expectedLines)
            EXPECT_NE(std::find(outcome.lines.begin(), outcome.lines.end(), line), outcome.lines.end()) << line;
        expectProgress(operations.progress, c.progress);
        EXPECT_EQ(operations.leftOutNote().value_or(""), c.note);
        // A failed job reports no completion line.
        const bool completed = !outcome.lines.empty() &&
                               outcome.lines.back().rfind("TranscriptionQueue: Meeting transcription complete - ", 0) == 0;
        EXPECT_EQ(completed, c.error.empty());
    }
}

// A copy the comparison could not load is said of its own track: a failure
// of the moment on either track, or a refusal of the microphone's bytes,
// ends the job with that cause and leaves nothing out; only the system
// track's refused bytes leave the system track out.
TEST(EchoAttributedMeetingPathTest, ACopyTheComparisonCannotLoadIsSaidOfItsTrack)
{
    const auto loadFailure = [](const fs::path &copy, FailureCause cause) {
        return std::make_exception_ptr(AudioEchoCancellation::Error::audioFileLoadFailed(
            "Could not open file: " + copy.filename().string(), copy, cause));
    };
    const std::string withoutSystem = "Transcribed without the system audio track: ";
    struct Case
    {
        fs::path copy;
        FailureCause cause;
        std::string error; // empty: completes
        std::string note;
    };
    const Case cases[] = {
        {systemCopy, FailureCause::system,
         "The system audio track " + systemPath + " could not be compared: Audio file load failed: Could not open file: system-copy.m4a",
         ""},
        {micCopy, FailureCause::system,
         "The microphone audio track " + micPath + " could not be compared: Audio file load failed: Could not open file: mic-copy.m4a",
         ""},
        {micCopy, FailureCause::content,
         "The microphone audio track " + micPath + " could not be compared: Audio file load failed: Could not open file: mic-copy.m4a",
         ""},
        {systemCopy, FailureCause::content, "",
         withoutSystem + "The similarity analysis failed: Audio file load failed: Could not open file: system-copy.m4a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.copy.string() + " " + nameOf(c.cause));
        ScriptedOperations operations;
        operations.analysisFailure = loadFailure(c.copy, c.cause);
        const Outcome outcome = runPath(operations);
        EXPECT_EQ(outcome.error, c.error);
        if (!c.error.empty()) {
            EXPECT_EQ(outcome.cause, c.cause);
        }
        EXPECT_EQ(operations.leftOutNote().value_or(""), c.note);
        EXPECT_EQ(operations.transcribed, c.error.empty() ? std::vector<fs::path>{micCopy} : std::vector<fs::path>{});
        // The microphone's failure is never said of the system track.
        for (const std::string &line : outcome.lines) {
            if (c.copy == micCopy) {
                EXPECT_EQ(line.find("system audio track"), std::string::npos) << line;
            }
        }
    }
}
