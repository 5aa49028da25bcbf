// The built program transcribes a sealed spoken recording with the test
// speech model: the job completes, its rows hold the model's text, search
// finds them and no plain copy is left behind.
#include "SpeechModelTestSupport.h"

#include "OCR/ModelManager.h"
#include "Platform/FileIO.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"
#include "Sonexa/Shared/Download/FakeHub.h"
#include "Support/TestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>

namespace fs = std::filesystem;

namespace {

std::string lumoraBinary()
{
    const char *path = std::getenv("LUMORA_BINARY");
    return path && *path ? path : LUMORA_BUILT_BINARY;
}

// The data root: the test model as the default catalogue model, one sealed
// "imported" recording of the spoken phrase and its pending job.
std::int64_t makeDataRoot(const fs::path &dataRoot, std::int64_t &recording)
{
    writeSpeechModel(ModelManager::modelsDirectory(dataRoot) / "openai_whisper-base.en");
    EncryptionKeyManager keys(dataRoot);
    FileEncryptor encryptor(keys);
    const fs::path audio = dataRoot / "Audio" / "import-1.m4a";
    fs::create_directories(audio.parent_path());
    const fs::path speech = fs::path(std::getenv("LUMORA_TEST_SOURCE_DIR")) / "tests/fixtures/audio/speech.m4a";
    FileIO::writeFile(audio.string() + ".enc", encryptor.encrypt(FileIO::readFile(speech)));

    Database database(dataRoot / "db.sqlite", keys);
    Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                               "isMeeting) VALUES ('2025-03-07T10:00:00Z', '2025-03-07T10:00:04Z', ?, 3.5, "
                               "'imported', 'completed', 0)");
    insert.bind(1, audio.string());
    recording = insert.insert();
    return database.insertTranscriptionJob(recording);
}

// Launches the built program on `home` until it reports the end of `job`,
// then quits it; the program's output. `extraEnvironment` adds to the process's own.
std::string runProgramUntilJobEnds(const fs::path &home, std::int64_t job,
                                   const std::map<QString, QString> &extraEnvironment = {})
{
    const fs::path dataRoot = home / "data";
    const fs::path config = home / "config";
    const fs::path runtime = home / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directories(config / "com.lumora");
    FileIO::writeFile(config / "com.lumora" / "Lumora.conf",
                      bytesOf("[General]\nhasCompletedOnboarding=true\nscreenCaptureEnabled=false\n"));

    QProcess lumora;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LUMORA_DATA_DIR", QString::fromStdString(dataRoot.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    environment.insert("OMP_THREAD_LIMIT", "1");
    for (const auto &[name, value] : extraEnvironment)
        environment.insert(name, value);
    lumora.setProcessEnvironment(environment);
    lumora.setProcessChannelMode(QProcess::MergedChannels);
    lumora.start(QString::fromStdString(lumoraBinary()), {});
    EXPECT_TRUE(lumora.waitForStarted());

    QByteArray output;
    const std::string done = "TranscriptionQueue: Job " + std::to_string(job) + " ";
    const bool ended = waitUntil(
        [&] {
            output += lumora.readAll();
            return output.contains(QByteArray::fromStdString(done)) || lumora.state() == QProcess::NotRunning;
        },
        timeForLiveProgram(std::chrono::seconds(120)));
    ::kill(pid_t(lumora.processId()), SIGTERM);
    lumora.waitForFinished(timeForLiveProgram(std::chrono::seconds(20)).count());
    output += lumora.readAll();
    EXPECT_TRUE(ended) << output.toStdString();
    return output.toStdString();
}

TEST(TranscriptionEndToEnd, TheProgramCompletesAPendingJobWithTheTestModel)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    TestApplication app;
    TemporaryDirectory home;
    const fs::path dataRoot = home.path() / "data";
    const fs::path runtime = home.path() / "runtime";
    std::int64_t recording = 0;
    const std::int64_t job = makeDataRoot(dataRoot, recording);
    ASSERT_GT(job, 0);
    const std::string output = runProgramUntilJobEnds(home.path(), job);
    const std::string done = "TranscriptionQueue: Job " + std::to_string(job) + " ";
    EXPECT_NE(output.find(done + "completed"), std::string::npos) << output;

    EncryptionKeyManager keys(dataRoot);
    Database database(dataRoot / "db.sqlite", keys);
    Statement status(database, "SELECT status FROM transcriptionJob WHERE id = ?");
    status.bind(1, job);
    ASSERT_TRUE(status.next());
    EXPECT_EQ(status.columnText(0), "completed");
    const std::vector<TranscriptRecord> rows = database.getTranscripts(recording);
    std::string text;
    for (const TranscriptRecord &row : rows) {
        EXPECT_EQ(row.speaker, "Speaker");
        text += row.text + " ";
    }
    EXPECT_NE(text.find("Hello from Lumora."), std::string::npos) << text;
    EXPECT_NE(text.find("The meeting starts now."), std::string::npos) << text;
    EXPECT_FALSE(database.searchTranscripts("meeting", 10).empty());
    const fs::path privateFolder = runtime / "com.lumora.Lumora";
    EXPECT_TRUE(!fs::exists(privateFolder) || fs::is_empty(privateFolder));
}

} // namespace

namespace {

// A meeting recorded without headphones as its recorder leaves it when it
// stops: both tracks sealed, its recording row and a pending job; the model
// hub answers 404, so the diarizer finds no models.
TEST(TranscriptionEndToEnd, TheProgramAttributesAStoppedMeetingWithoutHeadphones)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    TestApplication app;
    TemporaryDirectory home;
    FakeHub hub;
    hub.script(FakeHub::treePath("SonexaLabs/speaker-diarization-coreml", ""),
               {{404, R"({"error":"Repository not found"})"}});
    const fs::path dataRoot = home.path() / "data";
    writeMeetingSpeechModel(ModelManager::modelsDirectory(dataRoot) / "openai_whisper-base.en");
    std::int64_t recording = 0;
    std::int64_t job = 0;
    {
        EncryptionKeyManager keys(dataRoot);
        FileEncryptor encryptor(keys);
        const fs::path fixtures = fs::path(std::getenv("LUMORA_TEST_SOURCE_DIR")) / "tests/fixtures/audio";
        const fs::path folder = dataRoot / "Audio";
        fs::create_directories(folder);
        const fs::path mic = folder / "meeting-09-00-00-mic.m4a";
        for (const auto &[fixture, track] : {std::pair{"meeting-mic.m4a", mic},
                                             std::pair{"meeting-system.m4a", folder / "meeting-09-00-00-system.m4a"}})
            FileIO::writeFile(track.string() + ".enc", encryptor.encrypt(FileIO::readFile(fixtures / fixture)));
        Database database(dataRoot / "db.sqlite", keys);
        Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                                   "isMeeting) VALUES ('2026-12-14T09:00:00Z', '2026-12-14T09:00:08Z', ?, 8.0, "
                                   "'meeting:both:speakers', 'completed', 1)");
        insert.bind(1, mic.string());
        recording = insert.insert();
        job = database.insertTranscriptionJob(recording);
    }
    ASSERT_GT(job, 0);
    const std::string output = runProgramUntilJobEnds(
        home.path(), job,
        {{"REGISTRY_URL", QString::fromStdString(hub.baseURL())},
         {"XDG_DATA_HOME", QString::fromStdString((home.path() / "xdg").string())}});
    EXPECT_NE(output.find("TranscriptionQueue: Job " + std::to_string(job) + " completed"), std::string::npos) << output;

    EncryptionKeyManager keys(dataRoot);
    Database database(dataRoot / "db.sqlite", keys);
    std::vector<TranscriptRecord> rows = database.getTranscripts(recording);
    std::sort(rows.begin(), rows.end(), [](const TranscriptRecord &a, const TranscriptRecord &b) { return a.id < b.id; });
    std::vector<std::pair<std::string, std::string>> made;
    for (const TranscriptRecord &row : rows)
        made.emplace_back(row.speaker, row.text);
    EXPECT_EQ(made, (std::vector<std::pair<std::string, std::string>>{{"Others", "budget review first"},
                                                                      {"Others", "shipping dates move"},
                                                                      {"You", "budget review first"}}));
    const fs::path privateFolder = home.path() / "runtime" / "com.lumora.Lumora";
    EXPECT_TRUE(!fs::exists(privateFolder) || fs::is_empty(privateFolder));
}

} // namespace
