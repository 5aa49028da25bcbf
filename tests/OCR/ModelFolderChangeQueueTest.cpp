// A speech model's folder that changes while jobs start, and one that does
// not load while a job waits for it, run through the real store, catalogue,
// queue and speech engine, with a small model of Lumora's own programs.
#include "Audio/SpeakerDiarizer.h"
#include "OCR/ModelManager.h"
#include "OCR/OrvaneEngine.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Sonexa/Shared/Download/HubTestSupport.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"
#include "Support/ConverterScripts.h"
#include "Support/FakeHub.h"
#include "Support/TestSupport.h"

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

} // namespace
