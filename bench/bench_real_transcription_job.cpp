// Real transcription jobs end to end, through the queue, the application's
// speech engine on the converted base-sized random-weight model and its
// diarizer on speaker models of the published architectures with random
// weights.
// - A 10-minute two-track meeting (the checked-in 8-second meeting tracks
//   repeated and sealed) against the sum of its parts run alone (each track
//   transcribed by the engine, each track decoded and diarized). Then the
//   resident memory: idle before the first job, right after it, and once the
//   queue has been idle long enough for the models to be unloaded. The
//   second job starts from unloaded models, as the first did.
// - 30-second imports back to back, in pairs: one right after the idle
//   unload, one right after that with the model still loaded; each job's
//   wall and CPU time, its model load and the resident and anonymous memory.
// The application waits a minute before it unloads; this run waits
// --idle_seconds (10 by default), which it says, and then a further settling
// pause. --import_rounds sets the pairs of imports (5 by default);
// --confident runs them on a random model that writes whole windows of text
// (see ConvertedSpeechModel::Decoding) rather than one that gives up at once.
// --meeting_seconds shortens the meeting (in steps of 8 s) for a quick
// look at the memory. Needs Debian's python3-torch
// (scripts/convert-speech-model --setup).
#include "BusyProcesses.h"
#include "ConvertedSpeechModel.h"
#include "Support/ProcessMemory.h"

#include "Audio/SpeakerDiarizer.h"
#include "OCR/ModelManager.h"
#include "OCR/OrvaneEngine.h"
#include "OCR/TranscriptionQueue.h"
#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"
#include "Support/AudioSignal.h"
#include "Support/DiarizerTestModels.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

int meetingSeconds = 600;
constexpr const char *modelId = "openai_whisper-base.en";
int idleSeconds = 10;
int importRounds = 5;
ConvertedSpeechModel::Decoding importDecoding = ConvertedSpeechModel::Decoding::givesUp;

double seconds(Steady::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

double residentMB()
{
    return ProcessMemory::statusKiB("VmRSS") / 1024.0;
}

// Runs the event loop until `done` holds, looking every 5 ms; the loop sleeps
// in between, as the application's does, so that the process's CPU time is
// the jobs' own.
template <typename Done>
void runUntil(Done done)
{
    QTimer tick;
    tick.start(5);
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void runFor(double wait)
{
    const auto end = Steady::now() + std::chrono::duration<double>(wait);
    runUntil([&] { return Steady::now() >= end; });
}

fs::path repeated(const fs::path &fixture, const fs::path &output)
{
    const std::string command = "ffmpeg -nostdin -loglevel error -y -stream_loop " + std::to_string(meetingSeconds / 8 - 1) +
                                " -i '" + fixture.string() + "' -c copy '" + output.string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("ffmpeg could not repeat " + fixture.string());
    return output;
}

std::string jobStatus(Database &database, std::int64_t job)
{
    Statement query(database, "SELECT status FROM transcriptionJob WHERE id = ?");
    query.bind(1, job);
    return query.next() ? query.columnText(0) : "";
}

// Speaker models of the published architectures with random weights, in the
// form Lumora's own programs run, written once under the build tree; nullopt
// when they cannot be written.
std::optional<fs::path> speakerModelsFolder()
{
    const fs::path folder = fs::path(LUMORA_BENCH_DATA_DIR) / "real-job-program-speaker-models";
    if (fs::exists(folder / "wespeaker_v2.mlmodelc" / "coremldata.bin"))
        return folder;
    // Written by a child, so that this process has not loaded the model
    // runtime before its idle figure is taken.
    const pid_t writer = ::fork();
    if (writer == 0) {
        DiarizerTestModels::writeProgramModels(folder);
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
    if (writer < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return folder;
}

// A data root for one benchmark under the system's temporary folder: the
// converted speech model installed and selected, a private runtime folder,
// the key, the store and the settings, as the application has them.
struct BenchDataRoot
{
    BenchDataRoot(const fs::path &folder, const fs::path &convertedModel) : root(prepared(folder, convertedModel)) {}
    ~BenchDataRoot() { fs::remove_all(root); }

    static fs::path prepared(const fs::path &folder, const fs::path &convertedModel)
    {
        fs::remove_all(folder);
        fs::create_directories(folder / "runtime");
        fs::permissions(folder / "runtime", fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
        fs::create_directories(ModelManager::modelsDirectory(folder));
        fs::copy(convertedModel, ModelManager::modelsDirectory(folder) / modelId, fs::copy_options::recursive);
        return folder;
    }

    const fs::path root;
    EncryptionKeyManager keys{root};
    FileEncryptor encryptor{keys};
    Database database{root / "db.sqlite", keys};
    UserDefaults defaults{(root / "defaults.ini").string()};
    ModelManager models{root, selectingTheModel(defaults)};

private:
    static UserDefaults &selectingTheModel(UserDefaults &defaults)
    {
        defaults.set("selectedModel", std::string(modelId));
        return defaults;
    }
};

// The application's job queue over a bench data root, with its speech engine
// and its diarizer on the speaker models in `speakerModels`; the models are
// unloaded after --idle_seconds without a job. Started at once, and stopped
// with both engines at the end.
struct BenchJobs
{
    BenchJobs(BenchDataRoot &data, const fs::path &speakerModels)
        : engine(data.models),
          diarizer(
              [speakerModels] {
                  return DiarizerModels::load(speakerModels / "pyannote_segmentation.mlmodelc",
                                              speakerModels / "wespeaker_v2.mlmodelc");
              },
              speakerModels),
          queue(data.database, {&engine, &data.models, &diarizer, &data.defaults, &data.encryptor}, pauses())
    {
        queue.start();
    }
    ~BenchJobs()
    {
        queue.stop();
        engine.shutDown();
        diarizer.shutDown();
    }

    OrvaneEngine engine;
    SpeakerDiarizer diarizer;
    TranscriptionQueue queue;

private:
    static TranscriptionQueue::Pauses pauses()
    {
        TranscriptionQueue::Pauses pauses;
        pauses.unloadModels = std::chrono::seconds(idleSeconds);
        return pauses;
    }
};

void BM_RealMeetingJob(benchmark::State &state)
{
    std::string why;
    const auto converted = ConvertedSpeechModel::modelFolder(&why);
    if (!converted) {
        state.SkipWithError(("no converted model (is python3-torch installed?): " + why).c_str());
        return;
    }
    int argc = 1;
    char name[] = "bench";
    char *argv[] = {name};
    QCoreApplication application(argc, argv);

    const std::optional<fs::path> speakerModels = speakerModelsFolder();
    if (!speakerModels) {
        state.SkipWithError("the speaker models could not be written");
        return;
    }
    BenchDataRoot data(fs::temp_directory_path() / "lumora-bench-real-job", *converted);
    const fs::path &root = data.root;
    FileEncryptor &encryptor = data.encryptor;
    Database &database = data.database;

    const fs::path fixtures = fs::path(LUMORA_SOURCE_DIR) / "tests/fixtures/audio";
    const fs::path plainMic = repeated(fixtures / "meeting-mic.m4a", root / "plain-mic.m4a");
    const fs::path plainSystem = repeated(fixtures / "meeting-system.m4a", root / "plain-system.m4a");
    const fs::path mic = root / "meeting-mic.m4a";
    FileIO::writeFile(mic.string() + ".enc", encryptor.encrypt(FileIO::readFile(plainMic, UINT64_MAX)));
    FileIO::writeFile((root / "meeting-system.m4a").string() + ".enc", encryptor.encrypt(FileIO::readFile(plainSystem, UINT64_MAX)));
    Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                               "isMeeting) VALUES ('2025-03-07T10:00:00Z', '2025-03-07T10:10:00Z', ?, ?, "
                               "'meeting:both:speakers', 'completed', 1)");
    insert.bind(1, mic.string()).bind(2, double(meetingSeconds));
    const std::int64_t recording = insert.insert();

    BenchJobs pipeline(data, *speakerModels);
    runFor(1.0);
    const double idle = residentMB();
    const ProcessMemory::ResidentBreakdown idleParts = ProcessMemory::residentBreakdown();

    const auto runJob = [&] {
        const auto start = Steady::now();
        const std::int64_t job = pipeline.queue.enqueueJob(recording, std::string(modelId));
        std::string status;
        runUntil([&] {
            status = jobStatus(database, job);
            return (status == "completed" || status == "failed") && !pipeline.queue.isProcessing();
        });
        return std::pair(status, seconds(Steady::now() - start));
    };

    const double loadBefore = machineLoad();
    for (auto _ : state) {
        const auto [firstStatus, firstJob] = runJob();
        if (firstStatus != "completed") {
            state.SkipWithError("the meeting's job failed");
            break;
        }
        const double afterJob = residentMB();
        runFor(idleSeconds + 5.0);
        const double afterIdle = residentMB();
        const ProcessMemory::ResidentBreakdown afterIdleParts = ProcessMemory::residentBreakdown();
        const bool unloaded = !pipeline.engine.isReady();
        const auto [secondStatus, secondJob] = runJob();

        // The parts alone, from unloaded models as the second job started:
        // the queue is stopped first, so that its idle unload cannot take the
        // model away in the middle of them.
        pipeline.queue.stop();
        pipeline.engine.unloadModel();
        pipeline.diarizer.releaseModels();
        bool answered = false, loaded = false;
        const auto loadStart = Steady::now();
        pipeline.engine.ensureModelLoaded(std::string(modelId), [&](std::optional<TranscriptionEngineError> error) {
            answered = true;
            loaded = !error;
        });
        runUntil([&] { return answered; });
        const double load = seconds(Steady::now() - loadStart);
        double transcription = 0, diarization = 0;
        bool partsSucceeded = loaded;
        for (const fs::path &track : {plainMic, plainSystem}) {
            bool done = false;
            const auto start = Steady::now();
            pipeline.engine.transcribe(track, {}, [&](TranscriptionEngine::Outcome outcome) {
                done = true;
                partsSucceeded = partsSucceeded && std::holds_alternative<AppTranscriptionResult>(outcome);
            });
            runUntil([&] { return done; });
            transcription += seconds(Steady::now() - start);
            done = false;
            const auto diarizeStart = Steady::now();
            pipeline.diarizer.diarize(AudioProcessor::loadAudioAsFloatArray(track.string()), nullptr, [&](SpeakerDiarization::Outcome outcome) {
                done = true;
                partsSucceeded = partsSucceeded && !outcome.error;
            });
            runUntil([&] { return done; });
            diarization += seconds(Steady::now() - diarizeStart);
        }
        if (!partsSucceeded) {
            state.SkipWithError("a part failed on its own");
            break;
        }
        const double parts = load + transcription + diarization;
        state.counters["job_s"] = secondJob;
        state.counters["parts_s"] = parts;
        std::printf("%d-second two-track meeting: job %.1f s (first) and %.1f s (after the models were unloaded); its parts alone "
                    "%.1f s (model load %.1f s, transcription %.1f s, decoding and diarization %.1f s); job / parts %.2f\n",
                    meetingSeconds, firstJob, secondJob, parts, load, transcription, diarization, secondJob / parts);
        std::printf("resident memory: idle %.0f MB, right after the job %.0f MB, %d s after it (the idle wait shortened from "
                    "60 s to %d s) %.0f MB with the models %s; after / idle %.2f (target at most 1.5); second job %s\n",
                    idle, afterJob, idleSeconds + 5, idleSeconds, afterIdle, unloaded ? "unloaded" : "still loaded",
                    afterIdle / idle, secondStatus.c_str());
        std::printf("machine load %.1f before the first job, %.1f after the parts\n", loadBefore, machineLoad());
        std::printf("idle, by mapping:\n%safter the unload, by mapping:\n%s", ProcessMemory::describe(idleParts).c_str(),
                    ProcessMemory::describe(afterIdleParts).c_str());
    }
}
BENCHMARK(BM_RealMeetingJob)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// One imported recording's job as the user meets it: its wall time, the
// process's CPU time over it, how much of the wall time the model's load
// took, and the resident and anonymous memory half a second after it.
struct ImportJob
{
    std::string status;
    double wall = 0;
    double cpu = 0;
    double load = 0;
    double residentMB = 0;
    double anonymousMB = 0;
};

double anonymousMB()
{
    return ProcessMemory::statusKiB("RssAnon") / 1024.0;
}

// Five 30-second imports back to back in one process, the way a user brings
// in recordings one after another: each round runs one job right after the
// idle unload (its model loads first) and one right after that, with the
// model still loaded, so that a drift of the machine's load falls on both
// kinds. The first round's first job is the process's first. Printed per
// job, in the order they ran.
void BM_BackToBackImports(benchmark::State &state)
{
    std::string why;
    const auto converted = ConvertedSpeechModel::modelFolder(&why, importDecoding);
    if (!converted) {
        state.SkipWithError(("no converted model (is python3-torch installed?): " + why).c_str());
        return;
    }
    int argc = 1;
    char name[] = "bench";
    char *argv[] = {name};
    QCoreApplication application(argc, argv);

    BenchDataRoot data(fs::temp_directory_path() / "lumora-bench-imports", *converted);
    const fs::path &root = data.root;
    FileEncryptor &encryptor = data.encryptor;
    Database &database = data.database;

    // A 30-second voice-like file, imported as the importer does: sealed,
    // its row a completed single-track recording.
    const fs::path raw = root / "import.f32";
    {
        // Not kept: the process holds only what the application would.
        const std::vector<float> voice = AudioSignal::voiceLikeWindow();
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char *>(voice.data()), std::streamsize(voice.size() * sizeof(float)));
    }
    const fs::path plain = root / "import.m4a";
    const std::string command = "ffmpeg -nostdin -loglevel error -y -f f32le -ar 16000 -ac 1 -i '" + raw.string() +
                                "' -c:a aac '" + plain.string() + "'";
    if (std::system(command.c_str()) != 0) {
        state.SkipWithError("ffmpeg could not make the 30-second file");
        return;
    }
    const fs::path imported = root / "imported.m4a";
    FileIO::writeFile(imported.string() + ".enc", encryptor.encrypt(FileIO::readFile(plain, UINT64_MAX)));
    const auto importedRecording = [&] {
        const auto now = std::chrono::system_clock::now();
        const std::int64_t id = database.insertImportedRecording(now, imported.string());
        database.completeImportedRecording(id, now + std::chrono::seconds(30), 30.0);
        return id;
    };

    const std::optional<fs::path> speakerModels = speakerModelsFolder();
    if (!speakerModels) {
        state.SkipWithError("the speaker models could not be written");
        return;
    }
    BenchJobs pipeline(data, *speakerModels);
    runFor(1.0);
    // What the meeting benchmark before this one left in the heap (its parts
    // ran outside a job) goes back first: idle is that of a process that has
    // run no job yet.
    ::malloc_trim(0);
    const double idleResident = residentMB(), idleAnonymous = anonymousMB();
    const ProcessMemory::ResidentBreakdown idleParts = ProcessMemory::residentBreakdown();

    const auto runJob = [&] {
        ImportJob run;
        const double cpuStart = processCpuSeconds();
        const auto start = Steady::now();
        const bool loadedBefore = pipeline.engine.isReady();
        std::optional<Steady::time_point> loaded;
        const std::int64_t job = pipeline.queue.enqueueJob(importedRecording(), std::string(modelId));
        runUntil([&] {
            if (!loaded && pipeline.engine.isReady())
                loaded = Steady::now();
            run.status = jobStatus(database, job);
            return (run.status == "completed" || run.status == "failed") && !pipeline.queue.isProcessing();
        });
        run.wall = seconds(Steady::now() - start);
        run.cpu = processCpuSeconds() - cpuStart;
        run.load = loadedBefore || !loaded ? 0 : seconds(*loaded - start);
        // The engine hands its result over just before its job's scope ends:
        // the memory is read once the job's thread is done with it.
        runFor(0.5);
        run.residentMB = residentMB();
        run.anonymousMB = anonymousMB();
        return run;
    };
    const auto waitForUnload = [&] {
        const auto end = Steady::now() + std::chrono::seconds(idleSeconds + 30);
        runUntil([&] { return !pipeline.engine.isReady() || Steady::now() >= end; });
        runFor(1.0);
    };

    std::vector<std::pair<ImportJob, ImportJob>> jobs;
    std::vector<std::pair<double, double>> afterUnload;
    const double loadBefore = machineLoad();
    for (auto _ : state) {
        for (int round = 0; round < importRounds; ++round) {
            if (round > 0) {
                waitForUnload();
                afterUnload.emplace_back(residentMB(), anonymousMB());
            }
            const ImportJob cold = runJob();
            const ImportJob warm = runJob();
            jobs.emplace_back(cold, warm);
            if (cold.status != "completed" || warm.status != "completed") {
                state.SkipWithError("an import's job failed");
                break;
            }
        }
        waitForUnload();
        afterUnload.emplace_back(residentMB(), anonymousMB());
    }
    const double loadAfter = machineLoad();
    const ProcessMemory::ResidentBreakdown afterUnloadParts = ProcessMemory::residentBreakdown();

    std::printf("%d 30-second imports in pairs, in the order they ran: the first of each pair after the idle unload "
                "(its model loads first; the idle wait shortened from 60 s to %d s), the second right after it with "
                "the model still loaded; the %s model; machine load %.1f before, %.1f after\n",
                2 * importRounds, idleSeconds,
                importDecoding == ConvertedSpeechModel::Decoding::confident ? "confident" : "giving-up", loadBefore, loadAfter);
    std::printf("idle before any job: resident %.1f MB, anonymous %.1f MB\n", idleResident, idleAnonymous);
    std::printf("%-32s %8s %8s %8s %13s %13s\n", "job", "wall s", "CPU s", "load s", "resident MB", "anonymous MB");
    double warmWall = 0, coldJobLessLoad = 0;
    for (std::size_t round = 0; round < jobs.size(); ++round) {
        const auto &[cold, warm] = jobs[round];
        const auto row = [](const std::string &label, const ImportJob &job) {
            std::printf("%-32s %8.2f %8.2f %8.2f %13.1f %13.1f\n", label.c_str(), job.wall, job.cpu, job.load, job.residentMB,
                        job.anonymousMB);
        };
        row(round == 0 ? "first job after start" : "after the idle unload", cold);
        row("right after it, model loaded", warm);
        if (round < afterUnload.size())
            std::printf("%-32s %8s %8s %8s %13.1f %13.1f\n", "  then unloaded and idle", "", "", "", afterUnload[round].first,
                        afterUnload[round].second);
        if (round > 0) {
            warmWall += warm.wall;
            coldJobLessLoad += cold.wall - cold.load;
        }
    }
    if (jobs.size() > 1) {
        const double pairs = double(jobs.size() - 1);
        std::printf("after the first round: model-loaded job %.2f s against %.2f s for a job after the unload less its load "
                    "(target at most 1.00x: %.2fx); anonymous memory after the last unload %.1f MB above idle "
                    "(target at most 64)\n",
                    warmWall / pairs, coldJobLessLoad / pairs, warmWall / coldJobLessLoad,
                    afterUnload.empty() ? 0.0 : afterUnload.back().second - idleAnonymous);
    }
    std::printf("idle, by mapping:\n%safter the last unload, by mapping:\n%s", ProcessMemory::describe(idleParts).c_str(),
                ProcessMemory::describe(afterUnloadParts).c_str());
}
BENCHMARK(BM_BackToBackImports)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    ProcessSettings::useOneArena(); // as the application does, before any thread
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--idle_seconds=", 15) == 0)
            idleSeconds = std::atoi(argv[i] + 15);
        else if (std::strcmp(argv[i], "--confident") == 0)
            importDecoding = ConvertedSpeechModel::Decoding::confident;
        else if (std::strncmp(argv[i], "--import_rounds=", 16) == 0)
            importRounds = std::max(1, std::atoi(argv[i] + 16));
        else if (std::strncmp(argv[i], "--meeting_seconds=", 18) == 0)
            meetingSeconds = std::max(8, std::atoi(argv[i] + 18) / 8 * 8);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
