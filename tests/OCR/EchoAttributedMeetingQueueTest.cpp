// A meeting recorded without headphones, as a stopped recording leaves it
// (both tracks sealed, a completed recording row, a pending job), run through
// the real store, queue, speech engine and diarizer. The test speech model
// answers every window with two segments; the model hub answers 404, so the
// diarizer has no models and every track keeps its flat labels.
#include "Audio/SpeakerDiarizer.h"
#include "OCR/ModelManager.h"
#include "OCR/OrvaneEngine.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Sonexa/Shared/Download/HubTestSupport.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"
#include "Support/BrokenWeights.h"
#include "Support/ConverterScripts.h"
#include "Support/DiarizerTestModels.h"
#include "Support/FakeHub.h"
#include "Support/TestSupport.h"

#include "SpeechModelTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <regex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Row
{
    std::string speaker;
    std::string text;
    double start = 0;
    double end = 0;

    friend bool operator==(const Row &, const Row &) = default;
};

void PrintTo(const Row &row, std::ostream *out)
{
    *out << "{" << row.speaker << ", " << row.text << ", " << row.start << "-" << row.end << "}";
}

class EchoAttributedMeetingQueueTest : public ::testing::Test
{
protected:
    static constexpr const char *model = "openai_whisper-base.en";

    EchoAttributedMeetingQueueTest()
    {
        environment.set("XDG_RUNTIME_DIR", runtime.path().string());
        environment.set("XDG_DATA_HOME", (root.path() / "xdg").string());
        environment.set("REGISTRY_URL", hub.baseURL());
        hub.script(FakeHub::treePath("SonexaLabs/speaker-diarization-coreml", ""),
                   {{404, R"({"error":"Repository not found"})"}});
        writeMeetingSpeechModel(ModelManager::modelsDirectory(root.path()) / model);
    }

    // The stopped meeting: both fixture tracks (or the given system track)
    // sealed beside each other, its recording row and its pending job.
    std::int64_t stoppedMeeting(std::int64_t &recording, std::optional<fs::path> systemTrack = std::nullopt,
                                const std::string &time = "09-00-00")
    {
        const fs::path fixtures = sourceDir() / "tests/fixtures/audio";
        const fs::path folder = root.path() / "Audio";
        fs::create_directories(folder);
        const fs::path mic = folder / ("meeting-" + time + "-mic.m4a");
        for (const auto &[fixture, track] : {std::pair{fixtures / "meeting-mic.m4a", mic},
                                             std::pair{systemTrack.value_or(fixtures / "meeting-system.m4a"),
                                                       folder / ("meeting-" + time + "-system.m4a")}})
            FileIO::writeFile(track.string() + ".enc", encryptor.encrypt(FileIO::readFile(fixture, UINT64_MAX)));
        Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                                   "isMeeting) VALUES ('2026-12-14T09:00:00Z', '2026-12-14T09:00:08Z', ?, 8.0, "
                                   "'meeting:both:speakers', 'completed', 1)");
        insert.bind(1, mic.string());
        recording = insert.insert();
        return database.insertTranscriptionJob(recording);
    }

    std::string status(std::int64_t job)
    {
        Statement query(database, "SELECT status FROM transcriptionJob WHERE id = ?");
        query.bind(1, job);
        return query.next() ? query.columnText(0) : "<none>";
    }

    // The recording's rows in the order they were stored.
    std::vector<Row> rows(std::int64_t recording)
    {
        std::vector<TranscriptRecord> stored = database.getTranscripts(recording);
        std::sort(stored.begin(), stored.end(),
                  [](const TranscriptRecord &a, const TranscriptRecord &b) { return a.id < b.id; });
        std::vector<Row> found;
        for (const TranscriptRecord &line : stored)
            found.push_back({line.speaker, line.text, line.startOffset, line.endOffset});
        return found;
    }

    bool privateFolderEmpty() const
    {
        const fs::path folder = runtime.path() / "com.lumora.Lumora";
        return !fs::exists(folder) || fs::is_empty(folder);
    }

    // Runs the queue over the real engine and diarizer until the jobs have
    // ended; whether they ended at all. `afterFirst` runs once the first has.
    bool runJobs(const std::vector<std::int64_t> &jobs, const std::function<void()> &afterFirst = {},
                 std::chrono::seconds limit = 60s)
    {
        ModelManager models(root.path(), defaults);
        OrvaneEngine engine(models);
        SpeakerDiarizer diarizer;
        TranscriptionQueue queue(database,
                                 {&engine, &models, &diarizer, &defaults, &encryptor,
                                  TranscriptionQueue::Services::StaleCopies::remove},
                                 {20ms, 20ms});
        queue.start();
        bool ended = true;
        for (std::size_t i = 0; i < jobs.size() && ended; ++i) {
            ended = waitUntil(
                [&] {
                    const std::string s = status(jobs[i]);
                    return (s == "completed" || s == "failed") && (i + 1 < jobs.size() || !queue.isProcessing());
                },
                timeForLiveProgram(limit));
            if (i == 0 && afterFirst)
                afterFirst();
        }
        queue.stop();
        return ended;
    }
    bool runJob(std::int64_t job) { return runJobs({job}); }

    TestApplication app;
    TemporaryDirectory root;
    TemporaryDirectory runtime;
    CleanHubEnvironment environment;
    FakeHub hub;
    EncryptionKeyManager keys{root.path()};
    Database database{root.path() / "db.sqlite", keys};
    FileEncryptor encryptor{keys};
    UserDefaults defaults{(root.path() / "defaults.ini").string()};
};

TEST_F(EchoAttributedMeetingQueueTest, TheUsersSpeechIsYouTheOthersAreOthersAndTheEchoIsDropped)
{
    std::int64_t recording = 0;
    const std::int64_t job = stoppedMeeting(recording);
    ASSERT_GT(job, 0);

    ConsoleCapture console;
    ASSERT_TRUE(runJob(job));

    EXPECT_EQ(status(job), "completed");
    EXPECT_EQ(rows(recording), (std::vector<Row>{{"Others", "budget review first", 0, 3},
                                                 {"Others", "shipping dates move", 4, 7},
                                                 {"You", "budget review first", 0, 3}}));
    const auto lines = console.linesStartingWith("TranscriptionQueue: Meeting transcription complete");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "TranscriptionQueue: Meeting transcription complete - system: 2 segments, mic: 1 kept / 1 "
                         "dropped as echo, echo clusters: 0, distinct speakers: 2 [\"Others\", \"You\"]"}));
    const std::vector<TranscriptSearchResult> found = database.searchTranscripts("shipping", 10);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].audioSegmentId, recording);
    const std::vector<TranscriptRecord> stored = database.getTranscripts(recording);
    const auto row = std::find_if(stored.begin(), stored.end(),
                                  [&](const TranscriptRecord &line) { return line.id == found[0].transcriptId; });
    ASSERT_NE(row, stored.end());
    EXPECT_EQ(row->speaker, "Others");
    EXPECT_TRUE(privateFolderEmpty());
}

// Two meetings in one run of the queue without speaker models: the hub hears
// from the first meeting's diarization only, and the second completes with
// the same flat labels.
TEST_F(EchoAttributedMeetingQueueTest, WithoutSpeakerModelsOnlyTheFirstDiarizationAsksTheHub)
{
    std::int64_t first = 0, second = 0;
    const std::int64_t firstJob = stoppedMeeting(first);
    const std::int64_t secondJob = stoppedMeeting(second, std::nullopt, "10-00-00");
    ASSERT_GT(firstJob, 0);
    ASSERT_GT(secondJob, 0);
    ConsoleCapture console;
    std::size_t afterFirst = 0;
    ASSERT_TRUE(runJobs({firstJob, secondJob}, [&] { afterFirst = hub.log().size(); }));

    EXPECT_EQ(status(firstJob), "completed");
    EXPECT_EQ(status(secondJob), "completed");
    EXPECT_GT(afterFirst, 0u);
    EXPECT_EQ(hub.log().size(), afterFirst);
    EXPECT_EQ(console.linesStartingWith("SpeakerDiarizer: speaker models unavailable (").size(), 1u);
    EXPECT_EQ(rows(first), rows(second));
}

} // namespace

namespace {

// The same meeting with the diarizer's test models in its cache: both tracks
// are diarized, and the rows still carry only the meeting's own labels.
TEST_F(EchoAttributedMeetingQueueTest, WithDiarizerModelsCachedBothTracksAreDiarized)
{
    DiarizerTestModels::writeModels(DiarizerModels::defaultModelsDirectory());
    std::int64_t recording = 0;
    const std::int64_t job = stoppedMeeting(recording);
    ASSERT_GT(job, 0);
    ConsoleCapture console;
    ASSERT_TRUE(runJob(job));

    EXPECT_EQ(status(job), "completed");
    for (const char *track : {"system", "mic"}) {
        const auto lines = console.linesStartingWith(std::string("TranscriptionQueue: ") + track + " diarization");
        ASSERT_EQ(lines.size(), 1u) << track;
        EXPECT_EQ(lines[0].find("failed"), std::string::npos) << lines[0];
    }
    EXPECT_EQ(console.linesStartingWith("TranscriptionQueue: Meeting transcription complete - system: 2 segments").size(),
              1u);
    const std::regex vocabulary("(You|Others)( [1-9][0-9]*)?");
    const std::vector<Row> stored = rows(recording);
    EXPECT_GE(stored.size(), 2u);
    for (const Row &row : stored)
        EXPECT_TRUE(std::regex_match(row.speaker, vocabulary)) << row.speaker;
    EXPECT_TRUE(privateFolderEmpty());
}

// Speaker models whose weights hold NaN: the meeting's job fails with the
// diarizer's one line rather than labelling every voice alike.
TEST_F(EchoAttributedMeetingQueueTest, SpeakerModelsThatGiveNaNFailTheJobWithTheirLine)
{
    const std::string line = "The speaker model gave NaN or infinite values; convert it again from its original checkpoint.";
    DiarizerTestModels::writeModels(DiarizerModels::defaultModelsDirectory());
    BrokenWeights::fill(DiarizerModels::defaultModelsDirectory() / "pyannote_segmentation.mlmodelc", "gain",
                        std::numeric_limits<float>::quiet_NaN());
    std::int64_t recording = 0;
    const std::int64_t job = stoppedMeeting(recording);
    ASSERT_GT(job, 0);
    ConsoleCapture console;
    ASSERT_TRUE(runJob(job));

    EXPECT_EQ(status(job), "failed");
    Statement message(database, "SELECT errorMessage FROM transcriptionJob WHERE id = ?");
    message.bind(1, job);
    ASSERT_TRUE(message.next());
    EXPECT_EQ(message.columnText(0), line);
    EXPECT_TRUE(rows(recording).empty());
    EXPECT_EQ(console.linesStartingWith("TranscriptionQueue: Job " + std::to_string(job) + " failed: " + line).size(), 1u);
    EXPECT_TRUE(privateFolderEmpty());
}

} // namespace

namespace {

// The meeting with two espeak-ng voices on the system track and speaker models
// converted from random-weight checkpoints in the published layouts into the
// folder the diarizer reads: the "Others" rows carry the labels the models
// give, and the model hub hears nothing.
TEST_F(EchoAttributedMeetingQueueTest, WithConvertedSpeakerModelsTheOthersAreLabelledByTheModels)
{
    if (!pythonImports("torch, torchaudio"))
        GTEST_SKIP() << "python3-torch or python3-torchaudio is not installed: run scripts/convert-speaker-models --setup";
    const fs::path work = root.path() / "work";
    fs::create_directories(work);
    const auto succeeded = [](const ToolRun &run) {
        return run.exitCode == 0 ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << run.out << run.err;
    };
    ASSERT_TRUE(succeeded(runSupportScript("speaker_reference.py", {"make", pathArgument(work / "checkpoints")})));
    QProcessEnvironment converterEnvironment = QProcessEnvironment::systemEnvironment();
    converterEnvironment.insert("XDG_DATA_HOME", pathArgument(root.path() / "xdg"));
    ASSERT_TRUE(succeeded(runTool(pathArgument(sourceDir() / "scripts/convert-speaker-models"),
                                  {pathArgument(work / "checkpoints/segmentation.bin"),
                                   pathArgument(work / "checkpoints/embedding.bin")},
                                  converterEnvironment)));
    ASSERT_TRUE(fs::exists(DiarizerModels::defaultModelsDirectory() / "wespeaker_v2.mlmodelc/weights.safetensors"));

    // Two voices on the system track: one from 0.2 s, the other from 4 s.
    const auto path = [&](const char *name) { return pathArgument(work / name); };
    ASSERT_TRUE(succeeded(runTool("espeak-ng", {"-v", "en-us", "-s", "150", "-w", path("first.wav"), "Let us take the budget review first."})));
    ASSERT_TRUE(succeeded(runTool("espeak-ng", {"-v", "en-gb+f3", "-s", "150", "-p", "70", "-w", path("second.wav"),
                                      "Then the shipping dates move to March."})));
    ASSERT_TRUE(succeeded(runTool("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", path("first.wav"), "-i", path("second.wav"),
                                   "-filter_complex",
                                   "[0:a]aresample=48000,adelay=200:all=1[a];[1:a]aresample=48000,adelay=4000:all=1[b];"
                                   "[a][b]amix=inputs=2:duration=longest:normalize=0,apad=whole_dur=8,atrim=0:8,"
                                   "pan=stereo|c0=c0|c1=c0[system]",
                                   "-map", "[system]", "-ar", "48000", "-ac", "2", "-c:a", "aac", "-b:a", "96k", path("system.m4a")})));

    defaults.set("smartSpeakerAssignment", "others");
    std::int64_t recording = 0;
    const std::int64_t job = stoppedMeeting(recording, work / "system.m4a");
    ASSERT_GT(job, 0);
    ConsoleCapture console;
    // The models are full-sized: their first runs take a while on a busy machine.
    ASSERT_TRUE(runJobs({job}, {}, 600s));

    EXPECT_EQ(status(job), "completed");
    const auto system = console.linesStartingWith("TranscriptionQueue: system diarization - ");
    ASSERT_EQ(system.size(), 1u) << "the system track should have been diarized by the models";
    const std::regex numbered("Others [1-9][0-9]*");
    std::size_t others = 0;
    for (const Row &row : rows(recording)) {
        if (row.speaker.starts_with("Others")) {
            ++others;
            EXPECT_TRUE(std::regex_match(row.speaker, numbered)) << row.speaker;
        }
    }
    EXPECT_EQ(others, 2u);
    EXPECT_TRUE(hub.log().empty()) << "the converted models are found in the cache";
    EXPECT_TRUE(console.linesStartingWith("SpeakerDiarizer: speaker models unavailable").empty());
}

} // namespace
