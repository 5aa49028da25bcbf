// One transcription job over a one-hour sealed single-track recording with
// speaker splitting off: the time the job spends outside the engine's
// transcription (taking the job, opening the sealed track into a private
// copy, storing a row per five seconds, recording the outcome), as a share of
// the recording's length, and the time from enqueueing to "running" on an idle
// queue. Targets: at most 0.3 %, and at most 50 ms.
#include "Audio/SpeakerDiarization.h"
#include "OCR/ModelManager.h"
#include "OCR/TranscriptionEngine.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"
#include "Support/ProcessMemory.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr double kRecordingSeconds = 3600;
// AAC at 64 kbit/s for an hour.
constexpr std::size_t kTrackBytes = std::size_t(kRecordingSeconds * 64000 / 8);

// Answers at once with one segment per five seconds and keeps the time it
// spent, which a real engine would spend transcribing.
class InstantEngine : public TranscriptionEngine
{
public:
    SteadyClock::duration engineTime{};
    std::optional<SteadyClock::time_point> runningAt;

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
        const auto start = SteadyClock::now();
        AppTranscriptionResult result;
        for (double at = 0; at < kRecordingSeconds; at += 5)
            result.segments.push_back({"words spoken in this stretch of the meeting", at, at + 5, -0.3});
        engineTime += SteadyClock::now() - start;
        QTimer::singleShot(0, [progress, completion, result] {
            progress(1.0);
            completion(result);
        });
    }
};

double seconds(SteadyClock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// A data root of one benchmark's own: a private folder for the job's copies,
// the default model on disk, a store, settings with speaker splitting off and
// the model catalogue.
struct JobRoot
{
    explicit JobRoot(const std::string &name)
        : root(prepared(name)), keys(root), encryptor(keys), database(root / "db.sqlite", keys),
          defaults((root / "defaults.ini").string()), models(root, defaults)
    {
        defaults.set("smartSpeakerAssignment", std::string("off"));
    }

    static fs::path prepared(const std::string &name)
    {
        const fs::path root = fs::temp_directory_path() / name;
        fs::remove_all(root);
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        fs::create_directories(ModelManager::modelsDirectory(root) / "openai_whisper-base.en");
        FileIO::writeFile(ModelManager::modelsDirectory(root) / "openai_whisper-base.en" / "config.json", bytesOf("{}"));
        return root;
    }

    fs::path root;
    EncryptionKeyManager keys;
    FileEncryptor encryptor;
    Database database;
    UserDefaults defaults;
    ModelManager models;
};

void BM_TranscriptionJobOverhead(benchmark::State &state)
{
    int argc = 1;
    char name[] = "bench";
    char *argv[] = {name};
    QCoreApplication application(argc, argv);
    JobRoot job("lumora-bench-transcription-job");
    const fs::path &root = job.root;
    FileEncryptor &encryptor = job.encryptor;
    Database &database = job.database;
    UserDefaults &defaults = job.defaults;
    ModelManager &models = job.models;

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
            engine.runningAt = SteadyClock::now();
    });
    queue.start();
    QCoreApplication::processEvents(); // the first look finds nothing: the queue idles

    double outside = 0, toRunning = 0;
    int jobs = 0;
    for (auto _ : state) {
        engine.engineTime = {};
        engine.runningAt.reset();
        const auto start = SteadyClock::now();
        const std::int64_t job = queue.enqueueJob(recording);
        bool done = false;
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            Statement status(database, "SELECT status FROM transcriptionJob WHERE id = ?");
            status.bind(1, job);
            done = status.next() && status.columnText(0) == "completed" && !queue.isProcessing();
        }
        const auto total = SteadyClock::now() - start;
        outside += seconds(total - engine.engineTime);
        toRunning += seconds(engine.runningAt.value_or(start) - start);
        ++jobs;
    }
    state.counters["outside_engine_share_percent"] = 100 * outside / jobs / kRecordingSeconds;
    state.counters["enqueue_to_running_ms"] = 1000 * toRunning / jobs;
    fs::remove_all(root);
}

// A one-hour meeting recorded without headphones: the 8-second two-track
// fixture repeated 450 times and sealed, run on the echo-attributed path. The
// engine answers the fixture's two segments per eight seconds at once and the
// diarizer finds no turns at once, so what is measured is the job's own time:
// opening both tracks, the two-track comparison, loading each track for the
// diarizer, the decisions and the one stored pass. Targets: at most 1 % of the
// meeting's length, and a peak resident size of at most 2 GB.
class MeetingEngine : public InstantEngine
{
public:
    void transcribe(const fs::path &, ProgressHandler progress, TranscriptionCompletion completion) override
    {
        const auto start = SteadyClock::now();
        AppTranscriptionResult result;
        for (double at = 0; at < kRecordingSeconds; at += 8) {
            result.segments.push_back({"budget review first", at, at + 3, -0.2});
            result.segments.push_back({"shipping dates move", at + 4, at + 7, -0.3});
        }
        engineTime += SteadyClock::now() - start;
        QTimer::singleShot(0, [progress, completion, result] {
            progress(1.0);
            completion(result);
        });
    }
};

class NoTurnsDiarizer : public SpeakerDiarization
{
public:
    void diarize(std::vector<float>, QObject *context, Completion completion) override
    {
        QTimer::singleShot(0, context, [completion] { completion({}); });
    }
};

// The fixture track repeated to an hour, copied stream for stream by ffmpeg.
Bytes hourLong(const fs::path &fixture, const fs::path &scratch)
{
    const std::string command = "ffmpeg -nostdin -loglevel error -y -stream_loop 449 -i '" + fixture.string() +
                                "' -c copy '" + scratch.string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("ffmpeg could not repeat " + fixture.string());
    return FileIO::readFile(scratch, UINT64_MAX);
}

void BM_TwoTrackMeetingWithoutHeadphones(benchmark::State &state)
{
    int argc = 1;
    char name[] = "bench";
    char *argv[] = {name};
    QCoreApplication application(argc, argv);
    JobRoot job("lumora-bench-two-track-meeting");
    const fs::path &root = job.root;
    FileEncryptor &encryptor = job.encryptor;
    Database &database = job.database;
    UserDefaults &defaults = job.defaults;
    ModelManager &models = job.models;

    const fs::path fixtures = fs::path(LUMORA_SOURCE_DIR) / "tests/fixtures/audio";
    const fs::path mic = root / "meeting-mic.m4a";
    for (const auto &[fixture, track] : {std::pair{"meeting-mic.m4a", mic},
                                         std::pair{"meeting-system.m4a", root / "meeting-system.m4a"}})
        FileIO::writeFile(track.string() + ".enc", encryptor.encrypt(hourLong(fixtures / fixture, root / "scratch.m4a")));
    fs::remove(root / "scratch.m4a");
    Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                               "isMeeting) VALUES ('2025-03-07T10:00:00Z', '2025-03-07T11:00:00Z', ?, 3600, "
                               "'meeting:both:speakers', 'completed', 1)");
    insert.bind(1, mic.string());
    const std::int64_t recording = insert.insert();

    MeetingEngine engine;
    NoTurnsDiarizer diarizer;
    TranscriptionQueue queue(database, {&engine, &models, &diarizer, &defaults, &encryptor},
                             {std::chrono::minutes(1), std::chrono::minutes(1)});
    queue.start();
    QCoreApplication::processEvents();
    ProcessMemory::resetPeakResident();

    double outside = 0;
    int jobs = 0;
    for (auto _ : state) {
        engine.engineTime = {};
        const auto start = SteadyClock::now();
        const std::int64_t job = queue.enqueueJob(recording);
        std::string status;
        while (status != "completed" && status != "failed") {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            Statement query(database, "SELECT status FROM transcriptionJob WHERE id = ?");
            query.bind(1, job);
            status = query.next() ? query.columnText(0) : "";
        }
        if (status != "completed") {
            state.SkipWithError("the meeting's job failed");
            break;
        }
        while (queue.isProcessing())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        outside += seconds(SteadyClock::now() - start - engine.engineTime);
        ++jobs;
    }
    if (jobs > 0)
        state.counters["outside_pipeline_share_percent"] = 100 * outside / jobs / kRecordingSeconds;
    state.counters["peak_rss_mb"] = ProcessMemory::statusKiB("VmHWM") / 1024;
    fs::remove_all(root);
}

} // namespace

BENCHMARK(BM_TranscriptionJobOverhead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TwoTrackMeetingWithoutHeadphones)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
