// A speech model's folder that changes while jobs start, and one that does
// not load while a job waits for it, run through the real store, catalogue,
// queue and speech engine, with a small model of Lumora's own programs.
#include "Audio/SpeakerDiarizer.h"
#include "OCR/ModelManager.h"
#include "OCR/OrvaneEngine.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/Clock.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/RetryPause.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Sonexa/Shared/Download/HubTestSupport.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"
#include "Support/ConverterScripts.h"
#include "Support/FakeHub.h"
#include "Support/TestSupport.h"

#include "CatalogueScan.h"
#include "SpeechModelTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char *model = "openai_whisper-base.en";

class ModelFolderChangeQueueTest : public ::testing::Test
{
protected:
    ModelFolderChangeQueueTest()
    {
        environment.set("XDG_RUNTIME_DIR", runtime.path().string());
        environment.set("XDG_DATA_HOME", (root.path() / "xdg").string());
        environment.set("REGISTRY_URL", hub.baseURL());
        writeProgramSpeechModel(folder(), speechScript());
        fs::create_directories(audio.parent_path());
        const fs::path fixture = sourceDir() / "tests/fixtures/audio/speech.m4a";
        FileIO::writeFile(audio.string() + ".enc", encryptor.encrypt(FileIO::readFile(fixture, UINT64_MAX)));
    }

    fs::path folder() const { return ModelManager::modelsDirectory(root.path()) / model; }

    // A pending job for the model, over a recording of its own of the spoken fixture.
    std::int64_t addJob()
    {
        Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                                   "isMeeting) VALUES ('2025-03-07T10:00:00Z', '2025-03-07T10:00:04Z', ?, 3.5, "
                                   "'imported', 'completed', 0)");
        insert.bind(1, audio.string());
        return database.insertTranscriptionJob(insert.insert(), std::string(model));
    }

    std::string status(std::int64_t job)
    {
        Statement query(database, "SELECT status FROM transcriptionJob WHERE id = ?");
        query.bind(1, job);
        return query.next() ? query.columnText(0) : "<none>";
    }

    bool ended(std::int64_t job)
    {
        const std::string s = status(job);
        return s == "completed" || s == "failed";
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
    const fs::path audio = root.path() / "Audio" / "import-1.m4a";
};

// While 20 jobs start, the decoder's weights grow and shrink by 64 KiB, a
// bigger file is renamed over them and back, and the decoder's folder is
// swapped for one of another width and back. Loads that meet a change wait;
// no job fails, and every one runs once the folder is steady.
TEST_F(ModelFolderChangeQueueTest, JobsStartedWhileTheFolderChangesWaitAndRunOnceItIsSteady)
{
    const fs::path decoder = folder() / "TextDecoder.mlmodelc";
    const fs::path weights = decoder / "weights.safetensors";
    const std::uintmax_t size = fs::file_size(weights);
    const fs::path bigger = root.path() / "bigger.safetensors";
    fs::copy_file(weights, bigger);
    fs::resize_file(bigger, size + 64 * 1024);
    OrvaneFixtureSize wide = OrvaneFixtureSize::programTiny();
    wide.vocabularySize = 51865;
    wide.encoderWidth = 128;
    wide.kvCacheEmbedDim = 128;
    OrvaneFixture::writeProgramSpeechModelFolder(root.path() / "wide", wide, speechScript(), FixtureTokenizerSize::realWidth);
    const fs::path otherDecoder = root.path() / "wide/TextDecoder.mlmodelc";

    std::vector<std::int64_t> jobs;
    for (int i = 0; i < 20; ++i)
        jobs.push_back(addJob());

    ConsoleCapture console;
    ModelManager models(root.path(), defaults);
    OrvaneEngine engine(models);
    SpeakerDiarizer diarizer;
    TranscriptionQueue queue(database,
                             {&engine, &models, &diarizer, &defaults, &encryptor, TranscriptionQueue::Services::StaleCopies::remove},
                             {20ms, 20ms});

    // Each change is undone by the next; a round ends with the folder whole.
    std::atomic<bool> changing{true};
    std::thread changer([&] {
        const auto exchange = [](const fs::path &a, const fs::path &b) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        };
        const std::function<void()> changes[] = {
            [&] { ::truncate(weights.c_str(), off_t(size + 64 * 1024)); },
            [&] { ::truncate(weights.c_str(), off_t(size)); },
            [&] { exchange(bigger, weights); },
            [&] { exchange(bigger, weights); },
            [&] { exchange(otherDecoder, decoder); },
            [&] { exchange(otherDecoder, decoder); },
        };
        for (int round = 0; changing; ++round) {
            for (std::size_t i = 0; i < std::size(changes); ++i) {
                changes[i]();
                // Some states last through a whole load, some only through part of one.
                std::this_thread::sleep_for(std::chrono::microseconds(300 + 700 * ((round + int(i)) % 4)));
            }
        }
    });
    queue.start();
    const auto loadsStarted = [&] { return console.linesStartingWith("OrvaneEngine: Loading model ").size(); };
    const auto allEnded = [&] { return std::all_of(jobs.begin(), jobs.end(), [&](std::int64_t job) { return ended(job); }); };
    const bool changedThroughLoads = waitUntil([&] { return loadsStarted() >= 20 || allEnded(); }, timeForLiveProgram(180s));
    changing = false;
    changer.join();
    EXPECT_TRUE(changedThroughLoads) << loadsStarted() << " loads started";
    ASSERT_TRUE(waitUntil([&] { return allEnded() && !queue.isProcessing(); }, timeForLiveProgram(180s)));
    queue.stop();

    for (const std::int64_t job : jobs)
        EXPECT_EQ(status(job), "completed") << "job " << job;
    std::vector<std::string> failed;
    for (const std::string &line : console.linesStartingWith("TranscriptionQueue: Job "))
        if (line.find(" failed") != std::string::npos)
            failed.push_back(line);
    EXPECT_EQ(failed, std::vector<std::string>{});
    // The changes did meet loads: some waited.
    EXPECT_FALSE(console.linesStartingWith("OrvaneEngine: Model " + std::string(model) + " cannot be loaded now: ").empty());
}

// A job waits for a model whose tokenizer cannot be used: its looks at the
// folder (the queue's, every 20 ms here) read none of the model's files
// while nothing changes; a change is read once, and the folder mended runs
// the job.
TEST_F(ModelFolderChangeQueueTest, AWaitingJobReadsItsModelAgainOnlyWhenItsFolderChanges)
{
    const fs::path tokenizer = folder() / "tokenizer.json";
    const Bytes kept = FileIO::readFile(tokenizer, UINT64_MAX);
    FileIO::writeFile(tokenizer, bytesOf("{}"));
    const std::int64_t job = addJob();

    ConsoleCapture console;
    ModelManager models(root.path(), defaults);
    OrvaneEngine engine(models);
    SpeakerDiarizer diarizer;
    TranscriptionQueue queue(database,
                             {&engine, &models, &diarizer, &defaults, &encryptor, TranscriptionQueue::Services::StaleCopies::remove},
                             {20ms, 20ms});
    int scans = 0;
    QObject::connect(&models, &ModelManager::scanFinished, [&] { ++scans; });
    queue.start();
    const std::string waiting = "TranscriptionQueue: Model " + std::string(model) + " cannot be used: ";
    ASSERT_TRUE(waitUntil([&] { return !console.linesStartingWith(waiting).empty(); }, timeForLiveProgram(30s)));

    // The model's files opened or read since the last call.
    ReadWatch watch(folder());
    const auto modelReads = [&] {
        std::vector<std::string> reads;
        for (const std::string &read : watch.reads()) {
            const std::string name = fs::path(read).filename().string();
            if (name == "tokenizer.json" || name == "weights.safetensors")
                reads.push_back(read);
        }
        return reads;
    };
    const auto scansPass = [&](int count) {
        const int from = scans;
        return waitUntil([&] { return scans >= from + count; }, timeForLiveProgram(30s));
    };
    // Once the folder has stood still for the settling time (a look at a
    // folder just written is not kept, as its times may not show a second
    // write yet), looks read nothing.
    const auto settled = [&] {
        EXPECT_TRUE(waitUntil(
            [&] {
                modelReads();
                return scansPass(3) && modelReads().empty();
            },
            timeForLiveProgram(60s)));
    };
    settled();
    ASSERT_TRUE(scansPass(20));
    EXPECT_EQ(modelReads(), std::vector<std::string>{});

    // Another tokenizer that cannot be used either: looked at, then not again.
    FileIO::writeFile(tokenizer, bytesOf("{ }"));
    ASSERT_TRUE(waitUntil([&] { return !modelReads().empty(); }, timeForLiveProgram(30s)));
    settled();
    ASSERT_TRUE(scansPass(20));
    EXPECT_EQ(modelReads(), std::vector<std::string>{});
    EXPECT_EQ(status(job), "pending");

    FileIO::writeFile(tokenizer, kept);
    EXPECT_TRUE(waitUntil([&] { return ended(job); }, timeForLiveProgram(60s)));
    queue.stop();
    EXPECT_EQ(status(job), "completed");
}


// A model that cannot be loaded now (its weights meet a read error) holds its
// job back without failing it, said as what it is: the job is not taken
// again (its row not marked running, no file of the model read) before the
// engine's pause is over, and then runs, with nothing changed in the folder
// and no restart.
TEST_F(ModelFolderChangeQueueTest, AJobWhoseModelCannotBeReadNowWaitsOutThePauseAndRuns)
{
    const std::int64_t job = addJob();
    const fs::path encoder = folder() / "AudioEncoder.mlmodelc";
    ManualClock clock;
    std::atomic<int> loads = 0;
    std::atomic<bool> faulty = true;
    ConsoleCapture console;
    ModelManager models(root.path(), defaults, ModelManager::hubDownload, nullptr, MemoryBudget::current, clock);
    OrvaneEngine engine(
        models,
        [&](const OrvaneConfig &config) -> std::unique_ptr<Orvane> {
            ++loads;
            if (faulty) {
                try {
                    throw ConfinedFileError(ConfinedFileError::Kind::unreadable, encoder, "weights.safetensors",
                                            "cannot be read: Input/output error", EIO);
                } catch (const ConfinedFileError &) {
                    std::throw_with_nested(MLModelError("the model at " + encoder.string() +
                                                            " cannot be loaded: weights.safetensors cannot be read: Input/output error",
                                                        MLModelError::Kind::unreachable));
                }
            }
            return Orvane::create(config);
        },
        nullptr, clock);
    SpeakerDiarizer diarizer;
    TranscriptionQueue queue(database,
                             {&engine, &models, &diarizer, &defaults, &encryptor, TranscriptionQueue::Services::StaleCopies::remove,
                              &clock},
                             {20ms, 20ms});
    const auto taken = [&] { return console.linesStartingWith("TranscriptionQueue: Processing job").size(); };
    queue.start();
    const std::string refused = "OrvaneEngine: Model " + std::string(model) + " cannot be loaded now: ";
    ASSERT_TRUE(waitUntil([&] { return !console.linesStartingWith(refused).empty() && !queue.isProcessing(); },
                          timeForLiveProgram(30s)));
    EXPECT_EQ(status(job), "pending");
    EXPECT_EQ(queue.waitingForModelId(), std::optional<std::string>(model));
    const std::string said = console.linesStartingWith(refused).front();
    EXPECT_NE(said.find("Input/output error"), std::string::npos) << said;
    EXPECT_NE(said.find("; it is tried again in 10 s"), std::string::npos) << said;
    EXPECT_EQ(said.find("onvert"), std::string::npos) << said;
    // The catalogue's look that the refusal asked for is over before the watch begins.
    ASSERT_TRUE(waitForScan(models));

    // Fifty of the loop's pauses: the job is not taken again, nothing of the model is read.
    {
        ReadWatch watch(folder());
        EXPECT_FALSE(waitUntil([&] { return taken() > 1 || loads > 1 || status(job) != "pending"; }, 50 * 20ms));
        EXPECT_EQ(watch.reads(), std::vector<std::string>{});
    }
    EXPECT_EQ(models.folderState(model), ModelManager::FolderState::installed);

    faulty = false;
    clock.advance(RetryPause::first);
    EXPECT_TRUE(waitUntil([&] { return ended(job); }, timeForLiveProgram(60s)));
    queue.stop();
    EXPECT_EQ(status(job), "completed");
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(taken(), 2u);
}

// A job whose transcription fails for what may pass (the media codecs could
// not be loaded for too many open files) is not failed for good: it waits
// out a pause, said as what it is, is not taken again before it ends, and
// then runs. A failure of what the job was given still fails it.
TEST_F(ModelFolderChangeQueueTest, AJobWhoseRunFailsForWhatMayPassRunsAgainAfterAPause)
{
    // The real engine, with a failure put before its transcription while asked.
    class FailingFirst : public TranscriptionEngine
    {
    public:
        explicit FailingFirst(OrvaneEngine &engine) : m_engine(engine) {}
        bool isReady() const override { return m_engine.isReady(); }
        std::optional<std::string> currentModel() const override { return m_engine.currentModel(); }
        void loadModel(const std::string &modelId, Completion completion) override { m_engine.loadModel(modelId, std::move(completion)); }
        void unloadModel() override { m_engine.unloadModel(); }
        void ensureModelLoaded(const std::optional<std::string> &modelId, Completion completion) override
        {
            m_engine.ensureModelLoaded(modelId, std::move(completion));
        }
        void transcribe(const fs::path &audioURL, ProgressHandler progress, TranscriptionCompletion completion) override
        {
            ++transcriptions;
            if (failure) {
                completion(*failure);
                return;
            }
            m_engine.transcribe(audioURL, std::move(progress), std::move(completion));
        }
        std::optional<TranscriptionEngineError> failure;
        int transcriptions = 0;

    private:
        OrvaneEngine &m_engine;
    };

    const std::int64_t job = addJob();
    ManualClock clock;
    ConsoleCapture console;
    ModelManager models(root.path(), defaults);
    OrvaneEngine orvane(models);
    FailingFirst engine(orvane);
    engine.failure = TranscriptionEngineError::transcriptionFailed(
        "cannot load the media codecs: libLumoraMediaBackend.so: cannot open shared object file: Too many open files",
        FailureCause::system);
    SpeakerDiarizer diarizer;
    TranscriptionQueue queue(database,
                             {&engine, &models, &diarizer, &defaults, &encryptor, TranscriptionQueue::Services::StaleCopies::remove,
                              &clock},
                             {20ms, 20ms});
    queue.start();
    const std::string waits = "TranscriptionQueue: Job " + std::to_string(job) + " cannot run now: ";
    ASSERT_TRUE(waitUntil([&] { return !console.linesStartingWith(waits).empty(); }, timeForLiveProgram(30s)));
    EXPECT_NE(console.linesStartingWith(waits).front().find("Too many open files; it is tried again in 10 s"), std::string::npos);
    EXPECT_FALSE(waitUntil([&] { return engine.transcriptions > 1 || status(job) != "pending"; }, 50 * 20ms));

    // Failing again, the pause grows.
    clock.advance(RetryPause::first);
    ASSERT_TRUE(waitUntil([&] { return engine.transcriptions == 2 && !queue.isProcessing(); }, timeForLiveProgram(30s)));
    EXPECT_EQ(status(job), "pending");
    EXPECT_NE(console.linesStartingWith(waits).back().find("it is tried again in 20 s"), std::string::npos);

    engine.failure.reset();
    clock.advance(2 * RetryPause::first);
    EXPECT_TRUE(waitUntil([&] { return ended(job); }, timeForLiveProgram(60s)));
    EXPECT_EQ(status(job), "completed");

    // What the job was given that does not transcribe fails it at once.
    const std::int64_t second = addJob();
    engine.failure = TranscriptionEngineError::transcriptionFailed("the recording holds no audio");
    EXPECT_TRUE(waitUntil([&] { return ended(second); }, timeForLiveProgram(30s)));
    queue.stop();
    EXPECT_EQ(status(second), "failed");
}

} // namespace
