#include "SpeechModelTestSupport.h"

#include "OCR/EchoAttributedMeeting.h"
#include "OCR/ModelManager.h"
#include "OCR/OrvaneEngine.h"
#include "OCR/TranscriptionJobSteps.h"
#include "Platform/Core/UserDefaults.h"
#include "Support/ConverterScripts.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <utility>
#include <vector>

namespace {

using Analysis = EchoAttributedMeeting::Analysis;
using Classification = Analysis::Classification;
using Segments = EchoAttributedMeeting::Segments;
using Turns = EchoAttributedMeeting::Turns;

// Segments from (start, end) pairs, each with a text of its own.
Segments segments(const std::vector<std::pair<double, double>> &spans)
{
    Segments made;
    for (const auto &[start, end] : spans)
        made.push_back({"words at " + std::to_string(int(start)), start, end, -0.3});
    return made;
}

// Windows of 0.4 s every `hop` seconds from `start`, classed by letter:
// d duplicate, m micOnly, x mixed.
std::vector<Analysis::Window> windows(const std::string &classes, double start = 0, double hop = 0.5)
{
    std::vector<Analysis::Window> made;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        Analysis::Window window;
        window.startTime = start + double(i) * hop;
        window.classification = classes[i] == 'd'   ? Classification::duplicate
                                : classes[i] == 'm' ? Classification::micOnly
                                                    : Classification::mixed;
        made.push_back(window);
    }
    return made;
}

// An analysis whose regions follow from its windows, as the real analysis makes them.
Analysis analysisOf(std::vector<Analysis::Window> windows, double totalDuration = 10)
{
    Analysis analysis;
    analysis.totalDuration = totalDuration;
    analysis.windows = std::move(windows);
    analysis.duplicateRegions = AudioEchoCancellation::mergeRegions(analysis.windows, Classification::duplicate);
    analysis.micOnlyRegions = AudioEchoCancellation::mergeRegions(analysis.windows, Classification::micOnly);
    return analysis;
}

DiarizationTurn turn(double start, double end, const std::string &cluster, std::vector<float> embedding = {})
{
    return {start, end, cluster, std::move(embedding), 1.0f};
}

// Three voices, far apart as voiceprints.
const std::vector<float> userVoice = {1, 0, 0};
const std::vector<float> otherVoice = {0, 1, 0};
const std::vector<float> secondUserVoice = {0, 0, 1};

std::vector<std::pair<std::string, double>> speakersAndStarts(const std::vector<EchoAttributedMeeting::Row> &rows)
{
    std::vector<std::pair<std::string, double>> made;
    for (const auto &row : rows)
        made.emplace_back(row.speaker, row.segment.startTime);
    return made;
}

} // namespace

TEST(EchoAttributedMeetingTest, SharesAreRoundedWholePercentagesOfTheAnalysedLength)
{
    struct Case
    {
        std::vector<TimeSpan> duplicate;
        std::vector<TimeSpan> micOnly;
        double totalDuration;
        std::string others;
        std::string you;
    };
    const Case cases[] = {
        {{{0, 2.5}}, {{3, 6.333}}, 10, "25", "33"},
        // Several regions add up; two thirds round up.
        {{{0, 1}, {2, 3}, {4, 4.667}}, {}, 4, "67", "0"},
        // Halves round to even as printf does.
        {{{0, 1.25}}, {{0, 0.5}}, 10, "12", "5"},
        // Nothing analysed: no division.
        {{{0, 1}}, {{1, 2}}, 0, "0", "0"},
        {{{0, 1}}, {{1, 2}}, -1, "0", "0"},
    };
    for (const auto &c : cases) {
        Analysis analysis;
        analysis.totalDuration = c.totalDuration;
        analysis.duplicateRegions = c.duplicate;
        analysis.micOnlyRegions = c.micOnly;
        EXPECT_EQ(EchoAttributedMeeting::analysisLines(analysis),
                  (std::vector<std::string>{"TranscriptionQueue: Similarity analysis complete",
                                            "TranscriptionQueue: - System-dominant (Others): " + c.others + "%",
                                            "TranscriptionQueue: - User-dominant (You): " + c.you + "%"}))
            << c.totalDuration << " " << c.others;
    }
}

TEST(EchoAttributedMeetingTest, LoudnessLabelCountsOverlappingDuplicateAgainstMicOnlyWindows)
{
    struct Case
    {
        const char *name;
        std::vector<Analysis::Window> windows;
        double start;
        double end;
        const char *label;
    };
    const Case cases[] = {
        {"three each is a tie, kept", windows("dddmmm"), 0, 3, "You"},
        {"four duplicate against three micOnly", windows("ddddmmm"), 0, 4, "Others"},
        {"mixed windows do not count", windows("dxxxxm"), 0, 3, "You"},
        {"duplicate majority among mixed", windows("ddxxxm"), 0, 3, "Others"},
        {"no windows at all", {}, 0, 3, "You"},
        // Windows that only touch the segment: one ending (0.4 s) where it
        // starts, one starting (3.0 s) where it ends.
        {"touching at the segment's start", windows("d"), 0.4, 3.0, "You"},
        {"touching at the segment's end", windows("......d"), 0.4, 3.0, "You"},
    };
    for (const auto &c : cases) {
        const Analysis analysis = analysisOf(c.windows);
        EXPECT_EQ(TranscriptionJobSteps::attributeSpeaker({"text", c.start, c.end, {}}, analysis), c.label) << c.name;
    }
}

TEST(EchoAttributedMeetingTest, SystemLabelsAreNumberedOnlyWhenTheModeSplitsTheOtherSide)
{
    const Segments system = segments({{0, 2}, {3, 5}, {6, 8}});
    const Turns turns = {turn(0, 2.5, "2"), turn(2.5, 5.5, "1"), turn(5.5, 8, "2")};
    struct Case
    {
        SmartSpeakerMode mode;
        Turns turns;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {SmartSpeakerMode::off, turns, {"Others", "Others", "Others"}},
        {SmartSpeakerMode::you, turns, {"Others", "Others", "Others"}},
        {SmartSpeakerMode::others, turns, {"Others 1", "Others 2", "Others 1"}},
        {SmartSpeakerMode::both, turns, {"Others 1", "Others 2", "Others 1"}},
        {SmartSpeakerMode::both, {}, {"Others", "Others", "Others"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(EchoAttributedMeeting::systemLabels(system, c.turns, c.mode), c.labels)
            << SmartSpeakerModes::rawValue(c.mode) << " with " << c.turns.size() << " turns";
}

// The whole decision for scripted transcriptions, turns and analyses.
TEST(EchoAttributedMeetingTest, DecidesLabelsDropsAndStoringOrder)
{
    const Segments system = segments({{0, 3}, {4, 7}});
    // The system track speaks from 4 s; its one speaker's voice is otherVoice.
    const Turns systemTurns = {turn(4, 7, "1", otherVoice)};
    // Loudness alone: windows from 0 s are micOnly, from 4 s duplicate.
    const Analysis loudness = analysisOf(windows("mmmmmmxxdddddd"), 10);
    // Voiceprints alone must decide: every window says micOnly, but the
    // system track counts as active from 4 s to 7 s.
    Analysis quietWindows = analysisOf(windows("mmmmmmmmmmmmmmmmmmmm"), 10);
    quietWindows.duplicateRegions = {{4, 7}};

    struct Case
    {
        const char *name;
        Segments system;
        Segments mic;
        Turns micTurns;
        Turns systemTurns;
        Analysis analysis;
        SmartSpeakerMode mode;
        std::vector<std::pair<std::string, double>> rows;
        std::string line;
    };
    const Case cases[] = {
        {"no turns: the echo at 4 s is dropped by loudness", system,
         segments({{0, 3}, {4, 7}}), {}, {}, loudness, SmartSpeakerMode::off,
         {{"Others", 0}, {"Others", 4}, {"You", 0}},
         R"(system: 2 segments, mic: 1 kept / 1 dropped as echo, echo clusters: 0, distinct speakers: 2 ["Others", "You"])"},
        {"voiceprints decide alone: echo cluster while the system speaks goes, the user stays in duplicate windows", system,
         segments({{0, 3}, {4, 7}, {8, 9.5}}),
         {turn(0, 3, "1", userVoice), turn(4, 7, "2", otherVoice), turn(8, 9.5, "1", userVoice)},
         systemTurns, [&] {
             Analysis mixedUp = quietWindows;
             // Loudness would drop the user's segment at 8 s.
             for (auto &window : mixedUp.windows)
                 if (window.startTime >= 7.5)
                     window.classification = Classification::duplicate;
             return mixedUp;
         }(),
         SmartSpeakerMode::off, {{"Others", 0}, {"Others", 4}, {"You", 0}, {"You", 8}},
         R"(system: 2 segments, mic: 2 kept / 1 dropped as echo, echo clusters: 1, distinct speakers: 2 ["Others", "You"])"},
        {"an echo cluster outside the system's active regions is the user's", system,
         segments({{0, 3}, {8, 9}}), {turn(0, 3, "1", userVoice), turn(8, 9, "2", otherVoice)}, systemTurns,
         quietWindows, SmartSpeakerMode::off, {{"Others", 0}, {"Others", 4}, {"You", 0}, {"You", 8}},
         R"(system: 2 segments, mic: 2 kept / 0 dropped as echo, echo clusters: 1, distinct speakers: 2 ["Others", "You"])"},
        {"mode both numbers both sides; the labels are listed sorted", system,
         segments({{0, 3}, {4, 7}, {8, 9}}),
         {turn(0, 3, "1", secondUserVoice), turn(4, 7, "2", otherVoice), turn(8, 9, "3", userVoice)},
         {turn(4, 6, "1", otherVoice), turn(6, 7, "2", {0.1f, 0.9f, 0.3f})}, quietWindows,
         SmartSpeakerMode::both, {{"Others", 0}, {"Others 1", 4}, {"You 1", 0}, {"You 2", 8}},
         R"(system: 2 segments, mic: 2 kept / 1 dropped as echo, echo clusters: 1, distinct speakers: 4 ["Others", "Others 1", "You 1", "You 2"])"},
        {"modes off and you keep the system flat, yet its turns still find the echo", system,
         segments({{4, 7}}), {turn(4, 7, "1", otherVoice)}, systemTurns, quietWindows, SmartSpeakerMode::you,
         {{"Others", 0}, {"Others", 4}},
         R"(system: 2 segments, mic: 0 kept / 1 dropped as echo, echo clusters: 1, distinct speakers: 1 ["Others"])"},
        {"system turns without usable voiceprints: loudness drops, the kept are numbered from the mic turns", system,
         segments({{0, 3}, {4, 7}, {7.5, 9}}),
         {turn(0, 3, "1", userVoice), turn(4, 7, "2", otherVoice), turn(7.5, 9, "3", secondUserVoice)},
         {turn(4, 7, "1", {})}, loudness, SmartSpeakerMode::you,
         {{"Others", 0}, {"Others", 4}, {"You 1", 0}, {"You 2", 7.5}},
         R"(system: 2 segments, mic: 2 kept / 1 dropped as echo, echo clusters: 0, distinct speakers: 3 ["Others", "You 1", "You 2"])"},
        {"mic turns without voiceprints and a mode that keeps the user flat", system,
         segments({{0, 3}, {4, 7}}), {turn(0, 3, "1", userVoice), turn(4, 7, "2", otherVoice)}, {}, loudness,
         SmartSpeakerMode::others, {{"Others", 0}, {"Others", 4}, {"You", 0}},
         R"(system: 2 segments, mic: 1 kept / 1 dropped as echo, echo clusters: 0, distinct speakers: 2 ["Others", "You"])"},
        {"nothing heard on either track", {}, {}, {}, {}, loudness, SmartSpeakerMode::both, {},
         R"(system: 0 segments, mic: 0 kept / 0 dropped as echo, echo clusters: 0, distinct speakers: 0 [])"},
    };
    for (const auto &c : cases) {
        const auto pass =
            EchoAttributedMeeting::decide(c.system, c.systemTurns, c.mic, c.micTurns, c.analysis, c.mode);
        EXPECT_EQ(speakersAndStarts(pass.rows), c.rows) << c.name;
        EXPECT_EQ(pass.completionLine(), "TranscriptionQueue: Meeting transcription complete - " + c.line) << c.name;
        EXPECT_EQ(pass.kept + pass.dropped, int(c.mic.size())) << c.name;
    }
}

TEST(EchoAttributedMeetingTest, RowsCarryTheirSegmentsUnchanged)
{
    Segments system = {{"shipping dates move", 4, 7, -0.2}};
    Segments mic = {{"budget review first", 0, 3, std::nullopt}, {"shipping dates move", 4, 7, -0.9}};
    const auto pass = EchoAttributedMeeting::decide(system, {}, mic, {}, analysisOf(windows("mmmmmmxxdddddd")),
                                                    SmartSpeakerMode::off);
    EXPECT_EQ(pass.rows, (std::vector<EchoAttributedMeeting::Row>{{system[0], "Others"}, {mic[0], "You"}}));
    EXPECT_EQ(pass.distinctSpeakers(), (std::vector<std::string>{"Others", "You"}));
}

TEST(EchoAttributedMeetingTest, MicOnlyFallbackLabelsAndLine)
{
    const Segments mic = segments({{0, 3}, {4, 7}, {8, 9}});
    const Analysis analysis = analysisOf(windows("mmmmmmxxdddddd"));
    EXPECT_EQ(EchoAttributedMeeting::micOnlyBaseLabels(mic, analysis),
              (std::vector<std::string>{"You", "Others", "You"}));
    EXPECT_EQ(EchoAttributedMeeting::micOnlyBaseLabels(mic, std::nullopt),
              (std::vector<std::string>{"Speaker", "Speaker", "Speaker"}));

    struct Case
    {
        std::vector<std::string> labels;
        std::string line;
    };
    const Case cases[] = {
        {{"You", "Others", "You"}, "3 segments (You: 2, Others: 1, distinct speakers: 2)"},
        {{"You 1", "You 2", "Others", "You 1"}, "4 segments (You: 3, Others: 1, distinct speakers: 3)"},
        {{"Speaker 1", "Speaker 2", "Speaker 1"}, "3 segments (You: 0, Others: 3, distinct speakers: 2)"},
        {{}, "0 segments (You: 0, Others: 0, distinct speakers: 0)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(EchoAttributedMeeting::micOnlyCompletionLine(c.labels),
                  "TranscriptionQueue: Meeting transcription complete - " + c.line);
}

namespace {

std::filesystem::path meetingFixture(const std::string &track)
{
    return sourceDir() / ("tests/fixtures/audio/meeting-" + track + ".m4a");
}

} // namespace

// The recorded meeting through the real engine (with the meeting speech model)
// and the real two-track analysis: the user's words stay, their echo goes.
TEST(EchoAttributedMeetingFixtureTest, TheMeetingKeepsTheUserAndDropsTheEcho)
{
    TestApplication app;
    TemporaryDirectory root;
    UserDefaults defaults((root.path() / "defaults.ini").string());
    writeMeetingSpeechModel(ModelManager::modelsDirectory(root.path()) / "openai_whisper-base.en");
    ModelManager manager(root.path(), defaults);
    OrvaneEngine engine(manager);
    std::optional<std::optional<TranscriptionEngineError>> loaded;
    engine.ensureModelLoaded(std::nullopt, [&](std::optional<TranscriptionEngineError> error) { loaded = error; });
    ASSERT_TRUE(waitUntil([&] { return loaded.has_value(); }, std::chrono::seconds(60)));
    ASSERT_FALSE(*loaded) << (*loaded)->localizedDescription();

    const auto transcribe = [&](const std::filesystem::path &file) {
        std::optional<TranscriptionEngine::Outcome> outcome;
        engine.transcribe(file, nullptr, [&](TranscriptionEngine::Outcome result) { outcome = std::move(result); });
        EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }, std::chrono::seconds(60)));
        EXPECT_TRUE(outcome && std::holds_alternative<AppTranscriptionResult>(*outcome));
        return outcome && std::holds_alternative<AppTranscriptionResult>(*outcome)
                   ? std::get<AppTranscriptionResult>(*outcome).segments
                   : Segments{};
    };
    const Segments system = transcribe(meetingFixture("system"));
    const Segments mic = transcribe(meetingFixture("mic"));
    const std::vector<std::pair<std::string, double>> scripted = {{"budget review first", 0}, {"shipping dates move", 4}};
    for (const Segments *track : {&system, &mic}) {
        std::vector<std::pair<std::string, double>> texts;
        for (const auto &segment : *track)
            texts.emplace_back(segment.text, segment.startTime);
        EXPECT_EQ(texts, scripted);
    }

    const Analysis analysis = AudioEchoCancellation::analyzeSimilarityOnly(meetingFixture("mic"), meetingFixture("system"));
    EXPECT_EQ(TranscriptionJobSteps::attributeSpeaker({"", 0, 3, {}}, analysis), "You");
    EXPECT_EQ(TranscriptionJobSteps::attributeSpeaker({"", 4, 7, {}}, analysis), "Others");
    const auto pass = EchoAttributedMeeting::decide(system, {}, mic, {}, analysis, SmartSpeakerMode::off);
    std::vector<std::tuple<std::string, std::string, double, double>> rows;
    for (const auto &row : pass.rows)
        rows.emplace_back(row.speaker, row.segment.text, row.segment.startTime, row.segment.endTime);
    EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::string, double, double>>{
                        {"Others", "budget review first", 0, 3},
                        {"Others", "shipping dates move", 4, 7},
                        {"You", "budget review first", 0, 3}}));
    EXPECT_EQ(pass.completionLine(),
              "TranscriptionQueue: Meeting transcription complete - system: 2 segments, mic: 1 kept / 1 dropped as "
              "echo, echo clusters: 0, distinct speakers: 2 [\"Others\", \"You\"]");
}
