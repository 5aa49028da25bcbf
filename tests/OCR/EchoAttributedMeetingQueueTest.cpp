// A meeting recorded without headphones, as a stopped recording leaves it
// (both tracks sealed, a completed recording row, a pending job), run through
// the real store, queue, speech engine and diarizer. The test speech model
// answers every window with two segments; the model hub answers 404, so the
// diarizer has no models and every track keeps its flat labels.
#include "Audio/SpeakerDiarizer.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "OCR/ModelManager.h"
#include "OCR/OrvaneEngine.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/FileIO.h"
#include "Platform/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Support/FakeHub.h"
#include "Sonexa/Shared/Download/HubTestSupport.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"
#include "Support/DiarizerTestModels.h"
#include "Support/TestSupport.h"

#include "SpeechModelTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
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

    // The stopped meeting: both fixture tracks sealed beside each other, its
    // recording row and its pending job.
    std::int64_t stoppedMeeting(std::int64_t &recording)
    {
        const fs::path fixtures = fs::path(std::getenv("LUMORA_TEST_SOURCE_DIR")) / "tests/fixtures/audio";
        const fs::path folder = root.path() / "Audio";
        fs::create_directories(folder);
        const fs::path mic = folder / "meeting-09-00-00-mic.m4a";
        for (const auto &[fixture, track] :
             {std::pair{"meeting-mic.m4a", mic}, std::pair{"meeting-system.m4a", folder / "meeting-09-00-00-system.m4a"}})
            FileIO::writeFile(track.string() + ".enc", encryptor.encrypt(FileIO::readFile(fixtures / fixture)));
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

    // Runs the queue over the real engine and diarizer until the job has ended;
    // whether it ended at all.
    bool runJob(std::int64_t job)
    {
        ModelManager models(root.path(), defaults);
        OrvaneEngine engine(models);
        SpeakerDiarizer diarizer;
        TranscriptionQueue queue(database,
                                 {&engine, &models, &diarizer, &defaults, &encryptor,
                                  TranscriptionQueue::Services::StaleCopies::remove},
                                 {20ms, 20ms});
        queue.start();
        const bool ended = waitUntil(
            [&] {
                const std::string s = status(job);
                return (s == "completed" || s == "failed") && !queue.isProcessing();
            },
            timeForLiveProgram(60s));
        queue.stop();
        return ended;
    }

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

} // namespace
