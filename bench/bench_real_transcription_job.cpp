// A real transcription job end to end: a 10-minute two-track meeting (the
// checked-in 8-second meeting tracks repeated and sealed) through the queue,
// the application's speech engine on the converted base-sized random-weight
// model and its diarizer on the tests' small speaker models, against the sum
// of its parts run alone (each track transcribed by the engine, each track
// decoded and diarized). Then the resident memory: idle before the first
// job, right after it, and once the queue has been idle long enough for the
// models to be unloaded. The application waits a minute for that; this run
// waits --idle_seconds (10 by default), which it says, and then a further
// settling pause. --meeting_seconds shortens the meeting (in steps of 8 s)
// for a quick look at the memory. The second job starts from unloaded models, as the first
// did. Needs Debian's python3-torch (scripts/convert-speech-model --setup).
#include "BusyProcesses.h"
#include "ConvertedSpeechModel.h"
#include "ProcessMemory.h"

#include "Audio/SpeakerDiarizer.h"
#include "OCR/ModelManager.h"
#include "OCR/OrvaneEngine.h"
#include "OCR/TranscriptionQueue.h"
#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Platform/FileIO.h"
#include "Platform/ProcessSettings.h"
#include "Platform/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"
#include "Support/DiarizerTestModels.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

int meetingSeconds = 600;
constexpr const char *modelId = "openai_whisper-base.en";
int idleSeconds = 10;

double seconds(Steady::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

double residentMB()
{
    return ProcessMemory::statusKiB("VmRSS") / 1024.0;
}

// Runs the event loop until `done` holds.
template <typename Done>
void runUntil(Done done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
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

    const fs::path root = fs::temp_directory_path() / "lumora-bench-real-job";
    fs::remove_all(root);
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    fs::create_directories(ModelManager::modelsDirectory(root));
    fs::copy(*converted, ModelManager::modelsDirectory(root) / modelId, fs::copy_options::recursive);
    const fs::path speakerModels = fs::path(LUMORA_BENCH_DATA_DIR) / "real-job-speaker-models";
    if (!fs::exists(speakerModels / "wespeaker_v2.mlmodelc" / "model.pt")) {
        // Written by a child, so that this process has not loaded the model
        // runtime before its idle figure is taken.
        const pid_t writer = ::fork();
        if (writer == 0) {
            DiarizerTestModels::writeModels(speakerModels);
            std::_Exit(0);
        }
        int status = 0;
        ::waitpid(writer, &status, 0);
        if (writer < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the speaker models could not be written");
            return;
        }
    }

    EncryptionKeyManager keys(root);
    FileEncryptor encryptor(keys);
    Database database(root / "db.sqlite", keys);
    UserDefaults defaults((root / "defaults.ini").string());
    defaults.set("selectedModel", std::string(modelId));
    ModelManager models(root, defaults);

    const fs::path fixtures = fs::path(LUMORA_SOURCE_DIR) / "tests/fixtures/audio";
    const fs::path plainMic = repeated(fixtures / "meeting-mic.m4a", root / "plain-mic.m4a");
    const fs::path plainSystem = repeated(fixtures / "meeting-system.m4a", root / "plain-system.m4a");
    const fs::path mic = root / "meeting-mic.m4a";
    FileIO::writeFile(mic.string() + ".enc", encryptor.encrypt(FileIO::readFile(plainMic)));
    FileIO::writeFile((root / "meeting-system.m4a").string() + ".enc", encryptor.encrypt(FileIO::readFile(plainSystem)));
    Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                               "isMeeting) VALUES ('2025-03-07T10:00:00Z', '2025-03-07T10:10:00Z', ?, ?, "
                               "'meeting:both:speakers', 'completed', 1)");
    insert.bind(1, mic.string()).bind(2, double(meetingSeconds));
    const std::int64_t recording = insert.insert();

    OrvaneEngine engine(models);
    SpeakerDiarizer diarizer(
        [&] {
            return DiarizerModels::load(speakerModels / "pyannote_segmentation.mlmodelc", speakerModels / "wespeaker_v2.mlmodelc");
        },
        speakerModels);
    TranscriptionQueue::Pauses pauses;
    pauses.unloadModels = std::chrono::seconds(idleSeconds);
    TranscriptionQueue queue(database, {&engine, &models, &diarizer, &defaults, &encryptor}, pauses);
    queue.start();
    runFor(1.0);
    const double idle = residentMB();
    const ProcessMemory::ResidentBreakdown idleParts = ProcessMemory::residentBreakdown();

    const auto runJob = [&] {
        const auto start = Steady::now();
        const std::int64_t job = queue.enqueueJob(recording, std::string(modelId));
        std::string status;
        runUntil([&] {
            status = jobStatus(database, job);
            return (status == "completed" || status == "failed") && !queue.isProcessing();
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
        const bool unloaded = !engine.isReady();
        const auto [secondStatus, secondJob] = runJob();

        // The parts alone, from unloaded models as the second job started:
        // the queue is stopped first, so that its idle unload cannot take the
        // model away in the middle of them.
        queue.stop();
        engine.unloadModel();
        diarizer.releaseModels();
        bool answered = false, loaded = false;
        const auto loadStart = Steady::now();
        engine.ensureModelLoaded(std::string(modelId), [&](std::optional<TranscriptionEngineError> error) {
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
            engine.transcribe(track, {}, [&](TranscriptionEngine::Outcome outcome) {
                done = true;
                partsSucceeded = partsSucceeded && std::holds_alternative<AppTranscriptionResult>(outcome);
            });
            runUntil([&] { return done; });
            transcription += seconds(Steady::now() - start);
            done = false;
            const auto diarizeStart = Steady::now();
            diarizer.diarize(AudioProcessor::loadAudioAsFloatArray(track.string()), nullptr, [&](SpeakerDiarization::Outcome outcome) {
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
    queue.stop();
    engine.shutDown();
    diarizer.shutDown();
    fs::remove_all(root);
}
BENCHMARK(BM_RealMeetingJob)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    ProcessSettings::useOneArena(); // as the application does, before any thread
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--idle_seconds=", 15) == 0)
            idleSeconds = std::atoi(argv[i] + 15);
        else if (std::strncmp(argv[i], "--meeting_seconds=", 18) == 0)
            meetingSeconds = std::max(8, std::atoi(argv[i] + 18) / 8 * 8);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
