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
#include "Support/TestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>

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

TEST(TranscriptionEndToEnd, TheProgramCompletesAPendingJobWithTheTestModel)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    TestApplication app;
    TemporaryDirectory home;
    const fs::path dataRoot = home.path() / "data";
    const fs::path config = home.path() / "config";
    const fs::path runtime = home.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::int64_t recording = 0;
    const std::int64_t job = makeDataRoot(dataRoot, recording);
    ASSERT_GT(job, 0);
    fs::create_directories(config / "com.lumora");
    FileIO::writeFile(config / "com.lumora" / "Lumora.conf",
                      bytesOf("[General]\nhasCompletedOnboarding=true\nscreenCaptureEnabled=false\n"));

    QProcess lumora;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LUMORA_DATA_DIR", QString::fromStdString(dataRoot.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    environment.insert("OMP_THREAD_LIMIT", "1");
    lumora.setProcessEnvironment(environment);
    lumora.setProcessChannelMode(QProcess::MergedChannels);
    lumora.start(QString::fromStdString(lumoraBinary()), {});
    ASSERT_TRUE(lumora.waitForStarted());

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
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_TRUE(output.contains(QByteArray::fromStdString(done + "completed"))) << output.toStdString();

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
