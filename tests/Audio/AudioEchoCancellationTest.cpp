#include "Audio/AudioEchoCancellation.h"
#include "GeneratedTrack.h"
#include "Platform/Core/WorkStopped.h"
#include "Platform/Media/FirstChannelDecoder.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>

namespace {

using Analysis = AudioEchoCancellation::SimilarityAnalysis;
using Classification = Analysis::Classification;
using Window = Analysis::Window;
using GeneratedTrack::Container;

constexpr Classification D = Classification::duplicate;
constexpr Classification M = Classification::micOnly;
constexpr Classification X = Classification::mixed;

// Windows 0.1 s apart with the given levels (the microphone silent when none are given).
std::vector<Window> windowsOf(const std::vector<float> &system, std::vector<float> mic = {})
{
    mic.resize(system.size(), 0.0f);
    std::vector<Window> windows;
    for (std::size_t i = 0; i < system.size(); ++i)
        windows.push_back({0.1 * double(i), 0.4, mic[i], system[i], X});
    return windows;
}

std::vector<Classification> classesOf(const Analysis &analysis)
{
    std::vector<Classification> classes;
    for (const auto &window : analysis.windows)
        classes.push_back(window.classification);
    return classes;
}

TEST(AudioEchoCancellationTest, SpeechThresholdIsMeanPlusAThirdOfTheDeviationOfAudibleLevels)
{
    struct Case
    {
        std::vector<float> levels;
        float threshold;
    };
    const std::vector<Case> cases{
        {{}, 0.01f},
        {{0.0005f, 0.0001f, 0.0f}, 0.01f}, // nothing above the floor
        {{0.02f, 0.04f}, 0.033f},
        {{0.0004f, 0.02f, 0.0f, 0.04f}, 0.033f}, // silent windows do not count
        {{0.004f, 0.006f}, 0.01f},               // never below 0.01
        {{0.2f, 0.01f, 0.01f, 0.01f, 0.2f}, 0.113924f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.levels));
        EXPECT_NEAR(AudioEchoCancellation::speechThreshold(c.levels), c.threshold, 1e-5f);
    }
}

TEST(AudioEchoCancellationTest, SystemActivityHoldsThreeWindowsAndReleasesBelowHalfTheThreshold)
{
    struct Case
    {
        std::vector<float> system;
        std::vector<bool> active;
    };
    const std::vector<Case> cases{
        {{0.2f, 0.01f, 0.01f, 0.01f, 0.2f}, {true, true, true, false, true}},
        {{0.2f, 0.06f, 0.06f, 0.06f}, {true, true, true, true}},
        {{0.2f, 0.2f, 0.2f, 0.2f, 0.01f}, {true, true, true, true, false}},
        // The onset is not renewed while speaking: a late dip ends it at once.
        {{0.01f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.01f, 0.2f}, {false, true, true, true, true, true, false, true}},
        {{0.0f, 0.0f, 0.0f}, {false, false, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.system));
        EXPECT_EQ(AudioEchoCancellation::detectSystemVoiceActivity(windowsOf(c.system)), c.active);
    }
}

TEST(AudioEchoCancellationTest, WindowsAreClassifiedByActivityThenMicrophoneLevel)
{
    struct Case
    {
        const char *name;
        std::vector<float> system;
        std::vector<float> mic;
        std::vector<Classification> classes;
    };
    const std::vector<Case> cases{
        {"silent tracks", {0.0004f, 0.0f, 0.0005f}, {0.0f, 0.0003f, 0.0f}, {X, X, X}},
        // System-active windows are duplicates however loud the microphone is.
        {"loud microphone under system speech", {0.3f, 0.2f, 0.2f, 0.0f}, {0.9f, 0.9f, 0.0f, 0.0f}, {D, D, D, X}},
        // Microphone threshold 0.01 (one audible level): its floor is 0.005.
        {"microphone above its floor", {0, 0, 0}, {0.0051f, 0.005f, 0.0f}, {M, X, X}},
        // Levels 0.1, 0.3 and 0.12: threshold about 0.2003, floor about 0.1002.
        {"floor at half the microphone threshold", {0, 0, 0, 0}, {0.1f, 0.3f, 0.12f, 0.0f}, {X, M, M, X}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classesOf(AudioEchoCancellation::classifyWindows(windowsOf(c.system, c.mic), 1.0)), c.classes);
    }
}

TEST(AudioEchoCancellationTest, RegionsAreRunsOfOneClassNeverJoinedAcrossOthers)
{
    std::vector<Window> windows = windowsOf(std::vector<float>(7, 0.0f));
    const std::vector<Classification> classes{D, D, M, D, X, M, M};
    for (std::size_t i = 0; i < windows.size(); ++i)
        windows[i].classification = classes[i];

    auto expectRegions = [](const std::vector<TimeSpan> &regions, const std::vector<TimeSpan> &expected) {
        ASSERT_EQ(regions.size(), expected.size());
        for (std::size_t i = 0; i < regions.size(); ++i) {
            EXPECT_DOUBLE_EQ(regions[i].start, expected[i].start);
            EXPECT_DOUBLE_EQ(regions[i].end, expected[i].end);
        }
    };
    // Overlapping neighbours stay apart: 0.0-0.5 and 0.3-0.7.
    expectRegions(AudioEchoCancellation::mergeRegions(windows, D), {{0.0, 0.5}, {0.3, 0.7}});
    expectRegions(AudioEchoCancellation::mergeRegions(windows, M), {{0.2, 0.6}, {0.5, 1.0}});
    EXPECT_TRUE(AudioEchoCancellation::mergeRegions({}, D).empty());

    const Analysis analysis = AudioEchoCancellation::classifyWindows(windowsOf({0.3f, 0.2f, 0.2f, 0.0f}), 0.7);
    expectRegions(analysis.duplicateRegions, {{0.0, 0.6}});
    EXPECT_TRUE(analysis.micOnlyRegions.empty());
    EXPECT_EQ(analysis.totalDuration, 0.7);
}

TEST(AudioEchoCancellationTest, WindowsStartEveryHopWhileAWholeWindowFits)
{
    struct Case
    {
        double rate;
        std::size_t frames;
        std::vector<double> starts;
    };
    const std::vector<Case> cases{
        {48000, 19200, {0.0}},
        {48000, 24000, {0.0, 0.1}},
        {48000, 24001, {0.0, 0.1}},
        {48000, 23999, {0.0}},
        {16000, 8000, {0.0, 0.1}},
        {16000, 9600, {0.0, 0.1, 0.2}},
        // Low rates keep windows of at least 1024 and hops of at least 256 samples.
        {2000, 1536, {0.0, 0.128, 0.256}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
        const std::vector<float> samples(c.frames, 0.1f);
        const Analysis analysis = AudioEchoCancellation::analyzeSimilarity(samples, samples, c.frames, c.rate);
        std::vector<double> starts;
        for (const auto &window : analysis.windows) {
            starts.push_back(window.startTime);
            EXPECT_EQ(window.duration, 0.4);
            EXPECT_NEAR(window.micRMS, 0.1f, 1e-5f);
        }
        ASSERT_EQ(starts.size(), c.starts.size());
        for (std::size_t i = 0; i < starts.size(); ++i)
            EXPECT_NEAR(starts[i], c.starts[i], 1e-12);
        EXPECT_DOUBLE_EQ(analysis.totalDuration, double(c.frames) / c.rate);
    }
}

TEST(AudioEchoCancellationTest, AudioShorterThanOneWindowIsOneQuietMixedWindow)
{
    const std::vector<float> loud(10000, 0.5f);
    const Analysis analysis = AudioEchoCancellation::analyzeSimilarity(loud, loud, 10000, 48000);
    ASSERT_EQ(analysis.windows.size(), 1u);
    const Window &window = analysis.windows.front();
    EXPECT_EQ(window.startTime, 0.0);
    EXPECT_DOUBLE_EQ(window.duration, 10000.0 / 48000);
    EXPECT_EQ(window.micRMS, 0.0f);
    EXPECT_EQ(window.systemRMS, 0.0f);
    EXPECT_EQ(window.classification, X);
    EXPECT_TRUE(analysis.duplicateRegions.empty());
    EXPECT_TRUE(analysis.micOnlyRegions.empty());
}

class AudioEchoCancellationFileTest : public testing::Test
{
protected:
    std::filesystem::path track(const std::string &name, GeneratedTrack::Format format, std::int64_t frames,
                                const GeneratedTrack::Signal &signal = [](int, std::int64_t) { return 0.0f; })
    {
        const auto path = m_folder.path() / name;
        GeneratedTrack::write(path, format, frames, signal);
        return path;
    }

    std::string failure(const std::filesystem::path &mic, const std::filesystem::path &system)
    {
        try {
            AudioEchoCancellation::analyzeSimilarityOnly(mic, system);
        } catch (const AudioEchoCancellation::Error &error) {
            return error.what();
        }
        return "no error";
    }

    TemporaryDirectory m_folder;
};

TEST_F(AudioEchoCancellationFileTest, UnusableTracksFailWithTheirReasons)
{
    const auto mic48 = track("mic-48.wav", {48000, 1}, 48000);
    const auto system44 = track("system-44.m4a", {44100, 2, Container::m4a}, 44100);
    const auto halfSecond = track("half.wav", {48000, 1}, 24000);
    const auto notAudio = m_folder.path() / "notes-mic.m4a";
    std::ofstream(notAudio) << "not audio at all";

    struct Case
    {
        std::filesystem::path mic;
        std::filesystem::path system;
        std::string error;
    };
    const std::vector<Case> cases{
        {mic48, system44, "Format mismatch: Sample rate mismatch: mic=48000.0, system=44100.0"},
        {halfSecond, mic48, "Insufficient audio data for echo cancellation"},
        {mic48, halfSecond, "Insufficient audio data for echo cancellation"},
        {m_folder.path() / "gone-mic.m4a", mic48, "Audio file load failed: Could not open file: gone-mic.m4a"},
        {mic48, m_folder.path() / "gone-system.m4a", "Audio file load failed: Could not open file: gone-system.m4a"},
        {notAudio, mic48, "Audio file load failed: Could not open file: notes-mic.m4a"},
        // The microphone is loaded first.
        {m_folder.path() / "a.m4a", m_folder.path() / "b.m4a", "Audio file load failed: Could not open file: a.m4a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mic.filename().string() + " + " + c.system.filename().string());
        EXPECT_EQ(failure(c.mic, c.system), c.error);
    }
}

// A track that cannot be loaded is named, and the failure says what mends
// it: a read that fails for the system (/proc/self/mem opens as a plain file
// whose reads at offset 0 fail with EIO) is of the moment, bytes that are not
// audio are the content's, whichever track it is.
TEST_F(AudioEchoCancellationFileTest, ATrackThatCannotBeLoadedIsNamedWithItsCause)
{
    const auto good = track("good.wav", {48000, 1}, 48000);
    const std::filesystem::path unreadable = "/proc/self/mem";
    const auto notAudio = m_folder.path() / "notes.m4a";
    std::ofstream(notAudio) << "not audio at all";
    struct Case
    {
        std::filesystem::path mic;
        std::filesystem::path system;
        std::filesystem::path failed;
        FailureCause cause;
    };
    const Case cases[] = {
        {good, unreadable, unreadable, FailureCause::system},
        {unreadable, good, unreadable, FailureCause::system},
        {good, notAudio, notAudio, FailureCause::content},
        {notAudio, good, notAudio, FailureCause::content},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mic.string() + " + " + c.system.string());
        try {
            AudioEchoCancellation::analyzeSimilarityOnly(c.mic, c.system);
            ADD_FAILURE() << "analysed";
        } catch (const AudioEchoCancellation::Error &error) {
            EXPECT_EQ(error.kind(), AudioEchoCancellation::Error::Kind::audioFileLoadFailed);
            EXPECT_EQ(error.file(), c.failed);
            EXPECT_EQ(knownCauseOf(error), c.cause) << error.what();
            EXPECT_EQ(error.failureCause(), c.cause) << error.what();
        }
    }
}

TEST_F(AudioEchoCancellationFileTest, JustOverHalfASecondIsAnalysed)
{
    const auto mic = track("mic.wav", {48000, 1}, 24001);
    const auto system = track("system.wav", {48000, 2}, 24001);
    const Analysis analysis = AudioEchoCancellation::analyzeSimilarityOnly(mic, system);
    ASSERT_EQ(analysis.windows.size(), 2u);
    EXPECT_DOUBLE_EQ(analysis.windows[1].startTime, 0.1);
    EXPECT_DOUBLE_EQ(analysis.totalDuration, 24001.0 / 48000);
}

TEST_F(AudioEchoCancellationFileTest, PrintsItsStepsAndMeasuresOnlyTheCommonLengthOfTheFirstChannels)
{
    // The microphone speaks through the first second; the system track's first
    // channel speaks from 1.5 s to its end, its second channel all along. The
    // microphone runs a second longer than the system track.
    const auto mic = track("meeting-mic.wav", {48000, 1}, 3 * 48000, [](int, std::int64_t frame) {
        return GeneratedTrack::toneBurst(frame, 48000, 0.0, 1.0, 0.3);
    });
    const auto system = track("meeting-system.wav", {48000, 2}, 2 * 48000, [](int channel, std::int64_t frame) {
        return channel == 0 ? GeneratedTrack::toneBurst(frame, 48000, 1.5, 2.0, 0.3)
                            : GeneratedTrack::toneBurst(frame, 48000, 0.0, 2.0, 0.5, 300);
    });

    ConsoleCapture console;
    const Analysis analysis = AudioEchoCancellation::analyzeSimilarityOnly(mic, system);

    EXPECT_DOUBLE_EQ(analysis.totalDuration, 2.0);
    ASSERT_EQ(analysis.windows.size(), 17u);
    EXPECT_EQ(analysis.windows[0].systemRMS, 0.0f);
    // Windows 0 to 6 lie in the microphone's speech (RMS 0.3 / sqrt 2); none in the system's.
    EXPECT_NEAR(analysis.windows[6].micRMS, 0.2121f, 1e-3f);
    ASSERT_EQ(analysis.micOnlyRegions.size(), 1u);
    EXPECT_EQ(analysis.micOnlyRegions[0].start, 0.0);
    ASSERT_EQ(analysis.duplicateRegions.size(), 1u);
    EXPECT_DOUBLE_EQ(analysis.duplicateRegions[0].end, 2.0);

    auto percent = [&](const std::vector<TimeSpan> &regions) {
        double covered = 0;
        for (const auto &region : regions)
            covered += region.end - region.start;
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", covered / 2.0 * 100);
        return std::string(text);
    };
    const std::vector<std::string> lines = console.linesStartingWith("AudioEchoCancellation: ");
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "AudioEchoCancellation: Starting similarity analysis (no DSP)");
    EXPECT_EQ(lines[1], "AudioEchoCancellation: Mic file: meeting-mic.wav");
    EXPECT_EQ(lines[2], "AudioEchoCancellation: System file: meeting-system.wav");
    EXPECT_EQ(lines[3], "AudioEchoCancellation: Samples: 96000, Duration: 2.0s");
    EXPECT_EQ(lines[4], "AudioEchoCancellation: Duplicate coverage: " + percent(analysis.duplicateRegions) + "%");
    EXPECT_EQ(lines[5], "AudioEchoCancellation: Mic-only coverage: " + percent(analysis.micOnlyRegions) + "%");
    EXPECT_EQ(lines[6], "AudioEchoCancellation: Regions: 1 duplicate, 1 mic-only");
    EXPECT_TRUE(std::regex_match(lines[7], std::regex("AudioEchoCancellation: Analysis complete in [0-9]+ ms")))
        << lines[7];
}

TEST_F(AudioEchoCancellationFileTest, AGeneratedMeetingFindsTheUserAloneAndTheOtherSideSpeaking)
{
    // The other side speaks from 1 to 4 s and from 8 to 10 s; the microphone
    // hears it quietly through the speakers. The user speaks from 5 to 7 s and
    // from 10.5 to 11.5 s. Tracks as the recorder writes them: AAC, microphone
    // mono, system stereo.
    const std::vector<TimeSpan> remote{{1, 4}, {8, 10}};
    const std::vector<TimeSpan> user{{5, 7}, {10.5, 11.5}};
    auto speaking = [](const std::vector<TimeSpan> &spans, std::int64_t frame, int rate, double amplitude,
                       double frequency) {
        float sample = 0;
        for (const auto &span : spans)
            sample += GeneratedTrack::toneBurst(frame, rate, span.start, span.end, amplitude, frequency);
        return sample;
    };
    // Each region must cover the middle of its speech and end within a window of it.
    auto expectFollows = [](const std::vector<TimeSpan> &regions, const std::vector<TimeSpan> &speech) {
        ASSERT_EQ(regions.size(), speech.size());
        for (std::size_t i = 0; i < regions.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_GE(regions[i].start, speech[i].start - 0.4);
            EXPECT_LE(regions[i].start, speech[i].start + 0.1);
            EXPECT_GE(regions[i].end, speech[i].end - 0.1);
            EXPECT_LE(regions[i].end, speech[i].end + 0.5);
        }
    };

    for (const int rate : {48000, 44100}) {
        SCOPED_TRACE(rate);
        const std::string suffix = std::to_string(rate) + ".m4a";
        const auto mic = track("mic-" + suffix, {rate, 1, Container::m4a}, 12 * rate, [&](int, std::int64_t frame) {
            return speaking(user, frame, rate, 0.3, 220) + speaking(remote, frame, rate, 0.05, 330);
        });
        const auto system = track("system-" + suffix, {rate, 2, Container::m4a}, 12 * rate,
                                  [&](int, std::int64_t frame) { return speaking(remote, frame, rate, 0.3, 330); });

        const Analysis analysis = AudioEchoCancellation::analyzeSimilarityOnly(mic, system);
        EXPECT_NEAR(analysis.totalDuration, 12.0, 0.05);
        expectFollows(analysis.duplicateRegions, remote);
        expectFollows(analysis.micOnlyRegions, user);
    }
}

// The tracks are measured as they are decoded, never whole: the windows match
// those of the whole decoded tracks to the bit, at a rate whose window is a
// whole number of hops and at one whose is not. A requested stop ends the
// decoding before the analysis has anything.
TEST_F(AudioEchoCancellationFileTest, TracksMeasuredInPiecesMatchTheWholeTracksAndAStopEndsThem)
{
    for (const int rate : {48000, 11025}) {
        SCOPED_TRACE(rate);
        const std::string suffix = std::to_string(rate) + ".m4a";
        const auto tone = [rate](double from, double to, double frequency) {
            return [=](int, std::int64_t frame) { return GeneratedTrack::toneBurst(frame, rate, from, to, 0.3, frequency); };
        };
        const auto mic = track("mic-" + suffix, {rate, 1, Container::m4a}, 20 * rate, tone(2, 9, 220));
        const auto system = track("system-" + suffix, {rate, 2, Container::m4a}, 19 * rate, tone(8, 15, 330));

        const Analysis pieces = AudioEchoCancellation::analyzeSimilarityOnly(mic, system);
        const FloatSamples micSamples = FirstChannelDecoder(mic).decodeAll();
        const FloatSamples systemSamples = FirstChannelDecoder(system).decodeAll();
        const Analysis whole = AudioEchoCancellation::analyzeSimilarity(
            micSamples, systemSamples, std::min(micSamples.size(), systemSamples.size()), rate);
        ASSERT_EQ(pieces.windows.size(), whole.windows.size());
        ASSERT_GT(pieces.windows.size(), 100u);
        for (std::size_t i = 0; i < whole.windows.size(); ++i) {
            ASSERT_EQ(pieces.windows[i].micRMS, whole.windows[i].micRMS) << i;
            ASSERT_EQ(pieces.windows[i].systemRMS, whole.windows[i].systemRMS) << i;
            ASSERT_EQ(pieces.windows[i].classification, whole.windows[i].classification) << i;
        }
        EXPECT_EQ(pieces.totalDuration, whole.totalDuration);

        std::stop_source stop;
        stop.request_stop();
        EXPECT_THROW(AudioEchoCancellation::analyzeSimilarityOnly(mic, system, stop.get_token()), WorkStopped);
    }
}

// Speech from the speech synthesizer: the other side speaks a sentence, then
// the user answers while the microphone still hears the other side quietly.
TEST_F(AudioEchoCancellationFileTest, SpokenMeetingSeparatesTheUserFromTheOtherSide)
{
    if (std::system("command -v espeak-ng >/dev/null") != 0)
        GTEST_SKIP() << "espeak-ng is not installed (scripts/install-deps)";
    auto speak = [&](const std::string &name, const std::string &voice, const std::string &text) {
        const auto file = m_folder.path() / name;
        const std::string command = "espeak-ng -v " + voice + " -s 150 -w '" + file.string() + "' '" + text + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        FirstChannelDecoder decoder(file);
        return std::pair(int(decoder.sampleRate()), decoder.decodeAll());
    };
    const auto their = speak("theirs.wav", "en+f3", "The survey team finished the northern shore last Friday.");
    const auto my = speak("mine.wav", "en", "Good morning. Let me share the quarterly numbers.");
    ASSERT_EQ(their.first, my.first);
    const int rate = their.first;
    const FloatSamples &theirs = their.second;
    const FloatSamples &mine = my.second;

    // The other side from 0.5 s, the user one second after it ends.
    const auto theirStart = std::int64_t(rate / 2);
    const auto myStart = theirStart + std::int64_t(theirs.size()) + rate;
    const auto frames = myStart + std::int64_t(mine.size()) + rate / 2;
    auto at = [](const FloatSamples &speech, std::int64_t offset) {
        return offset >= 0 && offset < std::int64_t(speech.size()) ? speech[std::size_t(offset)] : 0.0f;
    };
    const auto mic = track("spoken-mic.wav", {rate, 1}, frames, [&](int, std::int64_t frame) {
        return at(mine, frame - myStart) + 0.1f * at(theirs, frame - theirStart);
    });
    const auto system = track("spoken-system.wav", {rate, 2}, frames,
                              [&](int, std::int64_t frame) { return at(theirs, frame - theirStart); });

    const Analysis analysis = AudioEchoCancellation::analyzeSimilarityOnly(mic, system);
    const TimeSpan theirTurn{double(theirStart) / rate, double(theirStart + std::int64_t(theirs.size())) / rate};
    const TimeSpan myTurn{double(myStart) / rate, double(myStart + std::int64_t(mine.size())) / rate};
    auto covered = [](const std::vector<TimeSpan> &regions, const TimeSpan &turn) {
        double seconds = 0;
        for (const auto &region : regions)
            seconds += std::max(0.0, std::min(region.end, turn.end) - std::max(region.start, turn.start));
        return seconds / (turn.end - turn.start);
    };
    // Most of each turn is found, and nothing of either side is taken for the other.
    EXPECT_GT(covered(analysis.duplicateRegions, theirTurn), 0.6);
    EXPECT_GT(covered(analysis.micOnlyRegions, myTurn), 0.6);
    EXPECT_EQ(covered(analysis.micOnlyRegions, theirTurn), 0.0);
    EXPECT_EQ(covered(analysis.duplicateRegions, myTurn), 0.0);
}

} // namespace
