// The built program transcribes a sealed spoken recording with the test
// speech model: the job completes, its rows hold the model's text, search
// finds them and no plain copy is left behind. It does the same with a model
// folder that scripts/convert-speech-model made from a published-layout
// checkpoint, which the catalogue then lists as downloaded.
#include "CatalogueScan.h"
#include "ProgramRunSupport.h"
#include "SpeechModelTestSupport.h"

#include "OCR/ModelManager.h"
#include "OCR/WhisperModel.h"
#include "Orvane/Core/OrvanePrograms.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/ShellWord.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"
#include "Support/BrokenWeights.h"
#include "Support/FakeHub.h"
#include "Support/TestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <limits>
#include <map>
#include <regex>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

using namespace ProgramRunSupport;

namespace {

// One sealed "imported" recording of the spoken phrase and its pending job.
std::int64_t addSealedRecording(const fs::path &dataRoot, std::int64_t &recording)
{
    return addSealedImport(dataRoot, sourceDir() / "tests/fixtures/audio/speech.m4a", 3.5, recording);
}

// Runs the program until it prints `line` and sends it `signal` at once (a
// kill, as the system ends a program that takes more memory than it may
// have, or a quit); whether the line came.
bool signalWhenPrinted(const ProgramHome &home, const std::string &line, int signal, QByteArray &output)
{
    QProcess lumora;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LUMORA_DATA_DIR", QString::fromStdString(home.dataRoot.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(home.config.string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.runtime.string()));
    lumora.setProcessEnvironment(environment);
    lumora.setProcessChannelMode(QProcess::MergedChannels);
    lumora.start(QString::fromStdString(lumoraBinary()), {});
    if (!lumora.waitForStarted())
        return false;
    const QByteArray awaited = QByteArray::fromStdString(line);
    QElapsedTimer waited;
    waited.start();
    bool printed = false;
    while (!printed && lumora.state() != QProcess::NotRunning &&
           waited.elapsed() < timeForLiveProgram(std::chrono::seconds(60)).count()) {
        lumora.waitForReadyRead(5);
        output += lumora.readAll();
        printed = output.contains(awaited);
    }
    ::kill(pid_t(lumora.processId()), signal);
    if (signal != SIGKILL && !lumora.waitForFinished(timeForLiveProgram(std::chrono::seconds(20)).count()))
        ::kill(pid_t(lumora.processId()), SIGKILL);
    lumora.waitForFinished(10000);
    output += lumora.readAll();
    return printed;
}

TEST(TranscriptionEndToEnd, TheProgramCompletesAPendingJobWithTheTestModel)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    TestApplication app;
    ProgramHome home;
    const fs::path &dataRoot = home.dataRoot;
    writeProgramSpeechModel(ModelManager::modelsDirectory(dataRoot) / "openai_whisper-base.en", speechScript());
    std::int64_t recording = 0;
    const std::int64_t job = addSealedRecording(dataRoot, recording);
    ASSERT_GT(job, 0);

    const auto [ended, output] = runUntilJobEnds(home, job, std::chrono::seconds(120));
    const std::string done = "TranscriptionQueue: Job " + std::to_string(job) + " ";
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_TRUE(output.contains(QByteArray::fromStdString(done + "completed"))) << output.toStdString();

    EncryptionKeyManager keys(dataRoot);
    Database database(dataRoot / "db.sqlite", keys);
    EXPECT_EQ(jobStatus(database, job), "completed");
    const std::vector<TranscriptRecord> rows = database.getTranscripts(recording);
    std::string text;
    for (const TranscriptRecord &row : rows) {
        EXPECT_EQ(row.speaker, "Speaker");
        text += row.text + " ";
    }
    EXPECT_NE(text.find("Hello from Lumora."), std::string::npos) << text;
    EXPECT_NE(text.find("The meeting starts now."), std::string::npos) << text;
    EXPECT_FALSE(database.searchTranscripts("meeting", 10).empty());
    const fs::path privateFolder = home.runtime / "com.lumora.Lumora";
    EXPECT_TRUE(!fs::exists(privateFolder) || fs::is_empty(privateFolder));
}

// A speech model whose weights a bad conversion left holding NaN or an
// infinity, in a tensor on the way to the logits (the decoder's final norm) or
// in the encoder: the job fails with the one line that says what to do,
// said once in the program's output, and stores no transcript row.
TEST(TranscriptionEndToEnd, AModelWithNaNOrInfiniteWeightsFailsTheJob)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    const std::string line = "The model gave NaN or infinite values; convert it again from its original checkpoint.";
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char *model;
        const char *tensor;
        float value;
    };
    for (const Case &c : {Case{"TextDecoder.mlmodelc", "ln_w", std::numeric_limits<float>::quiet_NaN()},
                          Case{"TextDecoder.mlmodelc", "ln_w", infinity}, Case{"TextDecoder.mlmodelc", "ln_w", -infinity},
                          Case{"AudioEncoder.mlmodelc", "ln_b", infinity}}) {
        const std::string what = std::string(c.model) + " " + c.tensor + " = " + std::to_string(c.value);
        OrvanePrograms::install(); // for the weights' rewrite to read the folder
        TestApplication app;
        ProgramHome home;
        const fs::path model = ModelManager::modelsDirectory(home.dataRoot) / "openai_whisper-base.en";
        writeProgramSpeechModel(model, speechScript());
        BrokenWeights::fill(model / c.model, c.tensor, c.value);
        std::int64_t recording = 0;
        const std::int64_t job = addSealedRecording(home.dataRoot, recording);
        ASSERT_GT(job, 0) << what;

        const auto [ended, printed] = runUntilJobEnds(home, job, std::chrono::seconds(120));
        const std::string output = printed.toStdString();
        ASSERT_TRUE(ended) << what << ": " << output;
        EXPECT_NE(output.find("TranscriptionQueue: Job " + std::to_string(job) + " failed: " + line), std::string::npos)
            << what << ": " << output;
        EXPECT_EQ(output.find(line), output.rfind(line)) << what << ": said more than once: " << output;
        EncryptionKeyManager keys(home.dataRoot);
        Database database(home.dataRoot / "db.sqlite", keys);
        EXPECT_EQ(jobStatus(database, job), "failed") << what;
        Statement message(database, "SELECT errorMessage FROM transcriptionJob WHERE id = ?");
        message.bind(1, job);
        ASSERT_TRUE(message.next()) << what;
        EXPECT_EQ(message.columnText(0), line) << what;
        EXPECT_TRUE(database.getTranscripts(recording).empty()) << what;
    }
}

// A random-weight checkpoint of the default catalogue model's sizes, converted
// by the command the model's row shows for the data root that LUMORA_DATA_DIR
// names, pasted into a shell without that environment: the model lands in the
// folder the row names, the catalogue lists it and the program transcribes
// the recording with it. Random weights predict no
// real words (the window often yields no segment at all), so the job must
// complete and store one row per segment the engine reported, whatever text.
TEST(TranscriptionEndToEnd, TheProgramTranscribesWithAConvertedCheckpoint)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    if (!pythonImports("torch, numpy"))
        GTEST_SKIP() << "python3-torch is not installed: run scripts/convert-speech-model --setup";
    TestApplication app;
    ProgramHome home;
    const fs::path checkpoint = home.home.path() / "checkpoint";
    const ToolRun made = runSupportScript("speech_reference.py", {"make", pathArgument(checkpoint), "--size", "base"});
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    const std::string modelId = WhisperModel::defaultModelId();
    const auto &models = WhisperModel::availableModels();
    const WhisperModel model = *std::find_if(models.begin(), models.end(), [&](const WhisperModel &entry) { return entry.id == modelId; });
    fs::rename(checkpoint / "model.pt", checkpoint / model.checkpointFile());
    fs::rename(checkpoint / "vocabulary.tiktoken", checkpoint / model.vocabularyFile());
    UserDefaults defaults((home.home.path() / "defaults.ini").string());
    std::string command;
    {
        const ScopedEnvironment started("LUMORA_DATA_DIR", home.dataRoot.string());
        ModelManager manager(home.dataRoot, defaults);
        ASSERT_TRUE(waitForScan(manager));
        command = manager.converterCommand(modelId);
    }
    // Another shell: no environment but a home of its own, where a command
    // that leaves out the folder would write.
    QProcessEnvironment bare;
    bare.insert("HOME", pathArgument(home.home.path() / "elsewhere"));
    // The machine's own numerics settings, which some processors need, stay.
    for (const char *name : {"OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"})
        if (const QString value = qEnvironmentVariable(name); !value.isEmpty())
            bare.insert(name, value);
    const ToolRun converted = runTool("/bin/sh", {"-c", QString::fromStdString("cd " + shellWord(checkpoint.string()) + " && " + command)}, bare);
    const std::string said = command + "\n" + converted.out + converted.err;
    ASSERT_EQ(converted.exitCode, 0) << said;
    // The converter names the size the catalogue lists the model as.
    EXPECT_NE(said.find("installed as Small (base.en)"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(home.home.path() / "elsewhere")) << said;

    {
        ModelManager manager(home.dataRoot, defaults);
        ASSERT_TRUE(waitForScan(manager));
        EXPECT_TRUE(manager.isModelDownloaded(modelId)) << said;
        EXPECT_EQ(manager.downloadedModelIds().size(), 1u);
    }

    std::int64_t recording = 0;
    const std::int64_t job = addSealedRecording(home.dataRoot, recording);
    ASSERT_GT(job, 0);
    // A base-sized model decodes at its full width, and random weights fall back
    // through every temperature, so this run may take a while on a loaded machine.
    const auto [ended, output] = runUntilJobEnds(home, job, std::chrono::seconds(400));
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_TRUE(output.contains(QByteArray::fromStdString("OrvaneEngine: Loading model " + modelId))) << output.toStdString();

    EncryptionKeyManager keys(home.dataRoot);
    Database database(home.dataRoot / "db.sqlite", keys);
    EXPECT_EQ(jobStatus(database, job), "completed") << output.toStdString();
    const std::regex complete(R"(Transcription complete - (\d+) segments)");
    std::smatch reported;
    const std::string printed = output.toStdString();
    ASSERT_TRUE(std::regex_search(printed, reported, complete)) << printed;
    const std::vector<TranscriptRecord> rows = database.getTranscripts(recording);
    EXPECT_EQ(rows.size(), std::stoul(reported[1].str())) << printed;
    for (const TranscriptRecord &row : rows) {
        EXPECT_FALSE(row.text.empty());
        EXPECT_LE(row.startOffset, row.endOffset);
    }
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
    ProgramHome home;
    FakeHub hub;
    hub.script(FakeHub::treePath("SonexaLabs/speaker-diarization-coreml", ""),
               {{404, R"({"error":"Repository not found"})"}});
    const fs::path &dataRoot = home.dataRoot;
    writeProgramSpeechModel(ModelManager::modelsDirectory(dataRoot) / "openai_whisper-base.en", meetingScript());
    std::int64_t recording = 0;
    std::int64_t job = 0;
    {
        EncryptionKeyManager keys(dataRoot);
        FileEncryptor encryptor(keys);
        const fs::path fixtures = sourceDir() / "tests/fixtures/audio";
        const fs::path folder = dataRoot / "Audio";
        fs::create_directories(folder);
        const fs::path mic = folder / "meeting-09-00-00-mic.m4a";
        for (const auto &[fixture, track] : {std::pair{"meeting-mic.m4a", mic},
                                             std::pair{"meeting-system.m4a", folder / "meeting-09-00-00-system.m4a"}})
            FileIO::writeFile(track.string() + ".enc", encryptor.encrypt(FileIO::readFile(fixtures / fixture, UINT64_MAX)));
        Database database(dataRoot / "db.sqlite", keys);
        Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                                   "isMeeting) VALUES ('2026-12-14T09:00:00Z', '2026-12-14T09:00:08Z', ?, 8.0, "
                                   "'meeting:both:speakers', 'completed', 1)");
        insert.bind(1, mic.string());
        recording = insert.insert();
        job = database.insertTranscriptionJob(recording);
    }
    ASSERT_GT(job, 0);
    const auto [ended, printed] = runUntilJobEnds(
        home, job, std::chrono::seconds(120),
        {{"REGISTRY_URL", QString::fromStdString(hub.baseURL())},
         {"XDG_DATA_HOME", QString::fromStdString((home.home.path() / "xdg").string())}});
    const std::string output = printed.toStdString();
    ASSERT_TRUE(ended) << output;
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
    const fs::path privateFolder = home.runtime / "com.lumora.Lumora";
    EXPECT_TRUE(!fs::exists(privateFolder) || fs::is_empty(privateFolder));
}

// A job whose model is more than the machine can hold: the system ends the
// program while the model loads. It is tried at three launches (a quit in
// between puts it back without counting) and then fails with a reason that
// names its model; the next launch does not run it, and the recording stays.
TEST(TranscriptionEndToEnd, AJobWhoseProgramIsKilledThreeTimesFailsInsteadOfRunningAgain)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    TestApplication app;
    ProgramHome home;
    const std::string model = "openai_whisper-base.en";
    writeProgramSpeechModel(ModelManager::modelsDirectory(home.dataRoot) / model, speechScript());
    std::int64_t recording = 0;
    const std::int64_t job = addSealedRecording(home.dataRoot, recording);
    ASSERT_GT(job, 0);
    const auto row = [&home, job] {
        EncryptionKeyManager keys(home.dataRoot);
        Database database(home.dataRoot / "db.sqlite", keys);
        Statement query(database, "SELECT status, retryCount, errorMessage FROM transcriptionJob WHERE id = ?");
        query.bind(1, job);
        return query.next() ? std::tuple(query.columnText(0), query.columnInt(1), query.columnText(2))
                            : std::tuple(std::string("(no job)"), -1, std::string());
    };
    {
        EncryptionKeyManager keys(home.dataRoot);
        Database database(home.dataRoot / "db.sqlite", keys);
        Statement chosen(database, "UPDATE transcriptionJob SET modelId = ? WHERE id = ?");
        chosen.bind(1, model).bind(2, job);
        ASSERT_TRUE(chosen.run());
    }

    const std::string loading = "OrvaneEngine: Loading model " + model;
    const std::vector<std::tuple<int, std::string, int>> runs = {
        {SIGKILL, "running", 0}, {SIGTERM, "pending", 1}, {SIGKILL, "running", 1}, {SIGKILL, "running", 2}};
    for (const auto &[signal, status, retries] : runs) {
        SCOPED_TRACE("after a run ended by signal " + std::to_string(signal) + " with " + std::to_string(retries) +
                     " counted attempts");
        QByteArray output;
        ASSERT_TRUE(signalWhenPrinted(home, loading, signal, output)) << output.toStdString();
        const auto [stored, count, message] = row();
        ASSERT_EQ(stored, status) << output.toStdString();
        EXPECT_EQ(count, retries) << output.toStdString();
    }

    const auto [ended, printed] = runUntilJobEnds(home, job, std::chrono::seconds(60));
    const std::string output = printed.toStdString();
    EXPECT_NE(output.find("TranscriptionQueue: Job " + std::to_string(job) + " failed after 3 interrupted attempts"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("TranscriptionQueue: Processing job " + std::to_string(job) + " "), std::string::npos)
        << output;
    const auto [status, count, message] = row();
    EXPECT_EQ(status, "failed") << output;
    EXPECT_EQ(count, 3);
    EXPECT_EQ(message, "Transcription was cut short 3 times while it ran: the system ended Lumora, most likely because "
                       "model openai_whisper-base.en needs more memory than this machine can give, or Lumora crashed. "
                       "It is not tried again; the recording is kept. Choose a smaller model to transcribe it again.");
    EncryptionKeyManager keys(home.dataRoot);
    Database database(home.dataRoot / "db.sqlite", keys);
    EXPECT_TRUE(database.getAudioSegment(recording));
    EXPECT_TRUE(FileIO::exists(home.dataRoot / "Audio" / "import-1.m4a.enc"));
}

} // namespace
