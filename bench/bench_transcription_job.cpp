// One transcription job over a one-hour sealed single-track recording with
// speaker splitting off: the time the job spends outside the engine's
// transcription (taking the job, opening the sealed track into a private
// copy, storing a row per five seconds, recording the outcome), as a share of
// the recording's length, and the time from enqueueing to "running" on an idle
// queue. Targets: at most 0.3 %, and at most 50 ms.
#include "OCR/ModelManager.h"
#include "OCR/TranscriptionEngine.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/FileIO.h"
#include "Platform/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRecordingSeconds = 3600;
// AAC at 64 kbit/s for an hour.
constexpr std::size_t kTrackBytes = std::size_t(kRecordingSeconds * 64000 / 8);

// Answers at once with one segment per five seconds and keeps the time it
// spent, which a real engine would spend transcribing.
class InstantEngine : public TranscriptionEngine
{
public:
    Clock::duration engineTime{};
    std::optional<Clock::time_point> runningAt;

    bool isReady() const override { return true; }
    std::optional<std::string> currentModel() const override { return std::nullopt; }
    void loadModel(const std::string &, Completion completion) override { completion(std::nullopt); }
    void unloadModel() override {}
    void ensureModelLoaded(const std::optional<std::string> &, Completion completion) override
    {
        QTimer::singleShot(0, [completion] { completion(std::nullopt); });
    }
    void transcribe(const fs::path &, ProgressHandler progress, TranscriptionCompletion completion) override
    {
        const auto start = Clock::now();
        AppTranscriptionResult result;
        for (double at = 0; at < kRecordingSeconds; at += 5)
            result.segments.push_back({"words spoken in this stretch of the meeting", at, at + 5, -0.3});
        engineTime += Clock::now() - start;
        QTimer::singleShot(0, [progress, completion, result] {
            progress(1.0);
            completion(result);
        });
    }
};

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

void BM_TranscriptionJobOverhead(benchmark::State &state)
{
    int argc = 1;
    char name[] = "bench";
    char *argv[] = {name};
    QCoreApplication application(argc, argv);
    const fs::path root = fs::temp_directory_path() / "lumora-bench-transcription-job";
    fs::remove_all(root);
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);

    fs::create_directories(ModelManager::modelsDirectory(root) / "openai_whisper-base.en");
    FileIO::writeFile(ModelManager::modelsDirectory(root) / "openai_whisper-base.en" / "config.json", bytesOf("{}"));
    EncryptionKeyManager keys(root);
    FileEncryptor encryptor(keys);
    Database database(root / "db.sqlite", keys);
    UserDefaults defaults((root / "defaults.ini").string());
    defaults.set("smartSpeakerAssignment", std::string("off"));
    ModelManager models(root, defaults);

    Bytes track(kTrackBytes);
    std::mt19937_64 random(11);
    for (std::size_t i = 0; i + 8 <= track.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(track.data() + i, &value, 8);
    }
    const fs::path audio = root / "import.m4a";
    FileIO::writeFile(audio.string() + ".enc", encryptor.encrypt(track));
    Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                               "isMeeting) VALUES ('2025-03-07T10:00:00Z', '2025-03-07T11:00:00Z', ?, 3600, "
                               "'imported', 'completed', 0)");
    insert.bind(1, audio.string());
    const std::int64_t recording = insert.insert();

    InstantEngine engine;
    TranscriptionQueue queue(database, {&engine, &models, nullptr, &defaults, &encryptor}, {std::chrono::minutes(1), std::chrono::minutes(1)});
    QObject::connect(&queue, &TranscriptionQueue::isProcessingChanged, [&](bool processing) {
        if (processing)
            engine.runningAt = Clock::now();
    });
    queue.start();
    QCoreApplication::processEvents(); // the first look finds nothing: the queue idles

    double outside = 0, toRunning = 0;
    int jobs = 0;
    for (auto _ : state) {
        engine.engineTime = {};
        engine.runningAt.reset();
        const auto start = Clock::now();
        const std::int64_t job = queue.enqueueJob(recording);
        bool done = false;
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            Statement status(database, "SELECT status FROM transcriptionJob WHERE id = ?");
            status.bind(1, job);
            done = status.next() && status.columnText(0) == "completed" && !queue.isProcessing();
        }
        const auto total = Clock::now() - start;
        outside += seconds(total - engine.engineTime);
        toRunning += seconds(engine.runningAt.value_or(start) - start);
        ++jobs;
    }
    state.counters["outside_engine_share_percent"] = 100 * outside / jobs / kRecordingSeconds;
    state.counters["enqueue_to_running_ms"] = 1000 * toRunning / jobs;
    fs::remove_all(root);
}

} // namespace

BENCHMARK(BM_TranscriptionJobOverhead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
