// The job queue over a real store in a temporary data root, with files sealed
// under the store's key, a scripted speech engine and a scripted diarizer.
#include "Audio/SpeakerDiarization.h"
#include "Audio/SpeakerDiarizer.h"
#include "OCR/ModelManager.h"
#include "OCR/TranscriptionEngine.h"
#include "OCR/TranscriptionJobSteps.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/MemoryBudget.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/RetryPause.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Storage/Database.h"
#include "Storage/DatabaseTestAccess.h"
#include "Storage/Statement.h"
#include "Support/CaseName.h"
#include "Support/CodedDiarizerAudio.h"
#include "Support/DescriptorsTaken.h"
#include "Support/DiarizerTestModels.h"
#include "Support/SmallFileSystem.h"
#include "Support/StoreWriteLock.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"

#include "CatalogueScan.h"
#include "SpeechModelTestSupport.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Segments = std::vector<AppTranscriptionSegment>;

// Appends `value` to `bytes` in little-endian order, `width` bytes of it.
void putLittleEndian(std::string &bytes, std::uint32_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes.push_back(static_cast<char>(value >> (8 * i)));
}

// The header of a 16 kHz mono WAV file whose `dataBytes` bytes of samples
// are `bits` wide each, in `format` (1: PCM, 3: IEEE float).
std::string wavHeader(std::uint16_t format, std::uint16_t bits, std::uint32_t dataBytes)
{
    std::string bytes = "RIFF";
    putLittleEndian(bytes, 36 + dataBytes, 4);
    bytes += "WAVEfmt ";
    putLittleEndian(bytes, 16, 4);
    putLittleEndian(bytes, format, 2);
    putLittleEndian(bytes, 1, 2);                    // one channel
    putLittleEndian(bytes, 16000, 4);                // frames per second
    putLittleEndian(bytes, 16000u * bits / 8, 4);    // bytes per second
    putLittleEndian(bytes, bits / 8, 2);             // bytes per frame
    putLittleEndian(bytes, bits, 2);                 // bits per sample
    bytes += "data";
    putLittleEndian(bytes, dataBytes, 4);
    return bytes;
}

// A 16 kHz mono 16-bit WAV file of `seconds` of a tone: every track of a test
// differs in length, which is how the scripted engine tells them apart.
Bytes wavFile(double seconds)
{
    const auto frames = static_cast<std::uint32_t>(seconds * 16000);
    std::string bytes = wavHeader(1, 16, frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i)
        putLittleEndian(bytes, static_cast<std::uint16_t>(static_cast<std::int16_t>(3000 * ((i / 20) % 2 ? 1 : -1))), 2);
    return bytesOf(bytes);
}

// `samples` as a 16 kHz mono WAV file of 32-bit floats, which reads back
// exactly: the diarizer's test models read a code from the samples.
Bytes floatWavFile(const std::vector<float> &samples)
{
    const auto size = static_cast<std::uint32_t>(samples.size() * 4);
    std::string bytes = wavHeader(3, 32, size);
    bytes.append(reinterpret_cast<const char *>(samples.data()), size);
    return bytesOf(bytes);
}

// Answers every transcription from a script keyed by the file's bytes; each
// answer comes later on the main thread, after one progress report of 0.5.
class ScriptedEngine : public TranscriptionEngine
{
public:
    std::map<Bytes, Segments> script;
    // Answers for tracks whose transcription fails, by the track's bytes;
    // they come before the script.
    std::map<Bytes, TranscriptionEngineError> failures;
    std::optional<TranscriptionEngineError> loadFailure;
    std::vector<std::optional<std::string>> loadedModels;
    std::vector<Bytes> transcribed;
    // Holds every answer until released, so a test can look at a running job.
    bool hold = false;
    std::vector<std::function<void()>> held;
    // Holds every model load until released: a job taken whose run has not begun.
    bool holdLoads = false;
    std::vector<std::function<void()>> heldLoads;
    ProgressHandler lastProgress;

    bool ready = false;
    int unloads = 0;

    bool isReady() const override { return ready; }
    std::optional<std::string> currentModel() const override { return std::nullopt; }
    void loadModel(const std::string &, Completion completion) override { completion(std::nullopt); }
    void unloadModel() override
    {
        ready = false;
        ++unloads;
    }
    void ensureModelLoaded(const std::optional<std::string> &modelId, Completion completion) override
    {
        loadedModels.push_back(modelId);
        ready = true;
        auto answer = [this, completion] { completion(loadFailure); };
        if (holdLoads)
            heldLoads.push_back(answer);
        else
            QTimer::singleShot(0, answer);
    }
    void transcribe(const fs::path &audioURL, ProgressHandler progress, TranscriptionCompletion completion) override
    {
        Bytes bytes;
        try {
            bytes = FileIO::readFile(audioURL, UINT64_MAX);
        } catch (const FileError &error) {
            // Said as the engine says a file it could not open.
            QTimer::singleShot(0, [completion, failure = TranscriptionEngineError::transcriptionFailed(error.what(), error)] {
                completion(failure);
            });
            return;
        }
        transcribed.push_back(bytes);
        lastProgress = progress;
        const auto found = script.find(bytes);
        const auto failing = failures.find(bytes);
        Outcome outcome = failing != failures.end() ? Outcome(failing->second)
                          : found == script.end()   ? Outcome(TranscriptionEngineError::transcriptionFailed("unscripted"))
                                                    : Outcome(AppTranscriptionResult{"", found->second});
        auto answer = [progress, completion, outcome] {
            progress(0.5);
            QTimer::singleShot(20, [completion, outcome] { completion(outcome); });
        };
        if (hold)
            held.push_back(answer);
        else
            QTimer::singleShot(0, answer);
    }
    void release()
    {
        for (auto &answer : std::exchange(held, {}))
            answer();
    }
};

// Answers every diarization with the same turns (or error), later on the main thread.
class ScriptedDiarizer : public SpeakerDiarization
{
public:
    std::vector<DiarizationTurn> turns;
    bool fail = false;
    int calls = 0;
    int releases = 0;

    void releaseModels() override { ++releases; }

    void diarize(std::vector<float> samples, QObject *context, Completion completion) override
    {
        ++calls;
        EXPECT_FALSE(samples.empty());
        Outcome outcome;
        if (fail)
            outcome.error = std::make_exception_ptr(std::runtime_error("no models"));
        else
            outcome.turns = turns;
        QTimer::singleShot(0, context, [completion, outcome] { completion(outcome); });
    }
};

DiarizationTurn turn(double start, double end, const std::string &cluster)
{
    return DiarizationTurn{start, end, cluster, {}, 1};
}

struct Row
{
    std::string text;
    std::string speaker;
    bool operator==(const Row &) const = default;
};

void PrintTo(const Row &row, std::ostream *out)
{
    *out << "{" << row.text << ", " << row.speaker << "}";
}

struct JobOutcome
{
    std::string status;
    std::string errorMessage;
    int retryCount = 0;
};

class TranscriptionQueueTest : public ::testing::Test
{
protected:
    static constexpr const char *model = "openai_whisper-base.en";

    TranscriptionQueueTest()
    {
        writeSpeechModelFiles(ModelManager::modelsDirectory(root.path()) / model);
        models = std::make_unique<ModelManager>(root.path(), defaults);
        // A test's own folders are written after this first look.
        EXPECT_TRUE(waitForScan(*models));
        queue = makeQueue();
    }

    ~TranscriptionQueueTest() override { queue.reset(); }

    std::unique_ptr<TranscriptionQueue> makeQueue(TranscriptionQueue::Pauses pauses = {20ms, 20ms})
    {
        return std::make_unique<TranscriptionQueue>(
            database,
            TranscriptionQueue::Services{&engine, models.get(), &diarizer, &defaults, &encryptor,
                                         TranscriptionQueue::Services::StaleCopies::remove, &clock},
            pauses);
    }

    fs::path privateFolder() const { return runtime.path() / "com.lumora.Lumora"; }
    bool privateFolderEmpty() const { return !fs::exists(privateFolder()) || fs::is_empty(privateFolder()); }

    // A track of `seconds` sealed at `plainPath` + ".enc", transcribed as `segments`.
    void sealTrack(const fs::path &plainPath, double seconds, Segments segments)
    {
        const Bytes plain = wavFile(seconds);
        FileIO::writeFile(plainPath.string() + ".enc", encryptor.encrypt(plain));
        engine.script[plain] = std::move(segments);
    }

    void tamper(const fs::path &sealedPath)
    {
        Bytes bytes = FileIO::readFile(sealedPath, UINT64_MAX);
        bytes[bytes.size() - 3] ^= 0x40;
        FileIO::writeFile(sealedPath, bytes);
    }

    std::int64_t insertRecording(const std::string &source, const fs::path &audioPath)
    {
        Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                                   "isMeeting) VALUES ('2025-03-07T10:00:00Z', '2025-03-07T10:01:00Z', ?, 60.0, ?, "
                                   "'completed', 1)");
        insert.bind(1, audioPath.string()).bind(2, source);
        return insert.insert();
    }

    std::vector<Row> rows(std::int64_t recording)
    {
        std::vector<Row> found;
        for (const TranscriptRecord &line : database.getTranscripts(recording))
            found.push_back({line.text, line.speaker});
        return found;
    }

    JobOutcome outcome(std::int64_t job)
    {
        Statement query(database, "SELECT status, errorMessage, retryCount FROM transcriptionJob WHERE id = ?");
        query.bind(1, job);
        if (!query.next())
            return {"<none>", "", 0};
        return {query.columnText(0), query.columnText(1), query.columnInt(2)};
    }

    std::string status(std::int64_t job) { return outcome(job).status; }

    // Runs the queue until the job has ended and the queue is idle again.
    bool runUntilDone(std::int64_t job, std::chrono::milliseconds limit = 20s)
    {
        queue->start();
        return waitUntil(
            [&] {
                const std::string s = status(job);
                return (s == "completed" || s == "failed") && !queue->isProcessing();
            },
            limit);
    }

    TestApplication app;
    TemporaryDirectory root;
    TemporaryDirectory runtime;
    ScopedEnvironment environment{"XDG_RUNTIME_DIR", runtime.path()};
    EncryptionKeyManager keys{root.path()};
    Database database{root.path() / "db.sqlite", keys};
    FileEncryptor encryptor{keys};
    UserDefaults defaults{(root.path() / "defaults.ini").string()};
    // Times the pauses of jobs, and of a catalogue given it, that wait to look or run again.
    ManualClock clock;
    std::unique_ptr<ModelManager> models;
    ScriptedEngine engine;
    ScriptedDiarizer diarizer;
    std::unique_ptr<TranscriptionQueue> queue;
};

const Segments micSegments = {{"hello there", 0.0, 1.0, -0.2}, {"how are you", 1.0, 2.0, std::nullopt}};
const Segments systemSegments = {{"fine thanks", 0.5, 1.5, -0.1}};

// Which tracks a recording has on disk.
enum class Tracks { micOnly, both, none, tamperedMicGoodSystem, tamperedMic, plainMicFile };

struct PathCase
{
    const char *name;
    std::string source;
    std::string fileName; // of the primary track
    Tracks tracks;
    std::string status;
    std::vector<Row> rows;
    std::string errorMessage; // prefix
};

void PrintTo(const PathCase &c, std::ostream *out)
{
    *out << c.name;
}

class RecordingPathTest : public TranscriptionQueueTest, public ::testing::WithParamInterface<PathCase>
{
};

TEST_P(RecordingPathTest, ChoosesThePathBySourceAndPreparesTheTracks)
{
    const PathCase &c = GetParam();
    const fs::path mic = root.path() / c.fileName;
    const fs::path system = root.path() / "rec-system.m4a";
    switch (c.tracks) {
    case Tracks::micOnly:
        sealTrack(mic, 1.0, micSegments);
        break;
    case Tracks::both:
        sealTrack(mic, 1.0, micSegments);
        sealTrack(system, 0.5, systemSegments);
        break;
    case Tracks::none:
        break;
    case Tracks::tamperedMicGoodSystem:
        sealTrack(mic, 1.0, micSegments);
        tamper(mic.string() + ".enc");
        sealTrack(system, 0.5, systemSegments);
        break;
    case Tracks::tamperedMic:
        sealTrack(mic, 1.0, micSegments);
        tamper(mic.string() + ".enc");
        break;
    case Tracks::plainMicFile:
        FileIO::writeFile(mic, wavFile(1.0));
        engine.script[wavFile(1.0)] = micSegments;
        break;
    }
    ConsoleCapture console;
    const std::int64_t recording = insertRecording(c.source, mic);
    const std::int64_t job = queue->enqueueJob(recording);
    ASSERT_TRUE(runUntilDone(job)) << c.name;

    const JobOutcome result = outcome(job);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.errorMessage.substr(0, c.errorMessage.size()), c.errorMessage) << c.name << ": " << result.errorMessage;
    EXPECT_EQ(rows(recording), c.rows) << c.name;
    EXPECT_TRUE(privateFolderEmpty()) << c.name;
    if (c.tracks == Tracks::tamperedMicGoodSystem) {
        EXPECT_FALSE(console.linesStartingWith("TranscriptionQueue: Transcribed without the microphone track: " + mic.string() +
                                               " was refused: ")
                         .empty());
    }
    // Without headphones the echo-attributed path runs; these short tones
    // give it no usable comparison, so it falls back to the microphone alone.
    EXPECT_EQ(console
                  .linesStartingWith("TranscriptionQueue: processMeetingWithEchoCancellation (voiceprint echo attribution)")
                  .size(),
              c.source == "meeting:both:speakers" ? 1u : 0u)
        << c.name;
    if (c.tracks == Tracks::plainMicFile) {
        EXPECT_TRUE(fs::exists(mic)) << "the plain file is copied, never moved";
    }
}

// What opening a tampered container says.
const std::string tamperError = "The operation couldn\u2019t be completed. (authenticationFailure)";

const std::vector<Row> micAsSpeaker = {{"hello there", "Speaker"}, {"how are you", "Speaker"}};

INSTANTIATE_TEST_SUITE_P(
    Sources, RecordingPathTest,
    ::testing::Values(
        PathCase{"imported", "imported", "import.m4a", Tracks::micOnly, "completed", micAsSpeaker, ""},
        PathCase{"plain file only", "imported", "import.m4a", Tracks::plainMicFile, "completed", micAsSpeaker, ""},
        PathCase{"headphones", "meeting:both:headphones", "rec-mic.m4a", Tracks::both, "completed",
                 {{"hello there", "You"}, {"fine thanks", "Others"}, {"how are you", "You"}}, ""},
        PathCase{"no headphones takes the echo-attributed path", "meeting:both:speakers", "rec-mic.m4a", Tracks::both,
                 "completed", micAsSpeaker, ""},
        PathCase{"legacy both", "meeting:both", "rec-mic.m4a", Tracks::both, "completed", micAsSpeaker, ""},
        PathCase{"system capture", "meeting:system", "rec-mic.m4a", Tracks::both, "completed", micAsSpeaker, ""},
        PathCase{"legacy dual-track file name", "mic", "rec-mic.m4a", Tracks::both, "completed", micAsSpeaker, ""},
        PathCase{"headphones without a -mic name has no system track", "meeting:both:headphones", "talk.m4a",
                 Tracks::micOnly, "completed", {{"hello there", "You"}, {"how are you", "You"}},
                 "Transcribed without the system audio track: the recording "},
        PathCase{"headphones, both tracks missing", "meeting:both:headphones", "rec-mic.m4a", Tracks::none, "failed", {},
                 "Audio file not found"},
        PathCase{"imported, missing", "imported", "import.m4a", Tracks::none, "failed", {}, "Audio file not found"},
        PathCase{"headphones, tampered microphone", "meeting:both:headphones", "rec-mic.m4a",
                 Tracks::tamperedMicGoodSystem, "completed", {{"fine thanks", "Others"}},
                 "Transcribed without the microphone track: "},
        PathCase{"tampered plain recording", "imported", "import.m4a", Tracks::tamperedMic, "failed", {}, tamperError},
        PathCase{"headphones, only a tampered microphone", "meeting:both:headphones", "rec-mic.m4a", Tracks::tamperedMic,
                 "failed", {}, tamperError}),
    [](const ::testing::TestParamInfo<PathCase> &info) { return caseName(info.param.name); });

// A meeting recorded with headphones or through the loudspeakers: transcribed
// from both its tracks, or from one with the other named on the job's row and
// in the log, or not yet.
class MeetingTracksTest : public TranscriptionQueueTest, public ::testing::WithParamInterface<const char *>
{
protected:
    ~MeetingTracksTest() override { queue.reset(); }

    // A meeting named `name`: its microphone track of 1 s and its system track
    // of `systemSeconds`, sealed; its recording row.
    std::int64_t meeting(const std::string &name, double systemSeconds = 1.5)
    {
        mic = root.path() / (name + "-mic.m4a");
        system = root.path() / (name + "-system.m4a");
        sealTrack(mic, 1.0, micSegments);
        sealTrack(system, systemSeconds, systemSegments);
        return insertRecording(GetParam(), mic);
    }

    fs::path mic;
    fs::path system;
};

TEST_P(MeetingTracksTest, ATrackAbsentOrRefusedIsLeftOutAndTheRowAndTheLogSaySo)
{
    const struct
    {
        const char *name;
        std::function<void(const fs::path &system)> fault;
        std::function<std::string(const fs::path &system)> reason;
    } cases[] = {
        {"absent", [](const fs::path &track) { fs::remove(track.string() + ".enc"); },
         [](const fs::path &track) { return "there is no file at " + track.string() + " nor at " + track.string() + ".enc"; }},
        {"refused", [&](const fs::path &track) { tamper(track.string() + ".enc"); },
         [](const fs::path &track) { return track.string() + " was refused: " + tamperError; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t recording = meeting(c.name);
        c.fault(system);
        ConsoleCapture console;
        const std::int64_t job = queue->enqueueJob(recording);
        ASSERT_TRUE(runUntilDone(job));
        const std::string note = "Transcribed without the system audio track: " + c.reason(system);
        EXPECT_EQ(outcome(job).status, "completed");
        EXPECT_EQ(outcome(job).errorMessage, note);
        EXPECT_TRUE(console.contains("TranscriptionQueue: " + note));
        const std::vector<Row> stored = rows(recording);
        EXPECT_EQ(stored.size(), micSegments.size());
        for (const Row &row : stored)
            EXPECT_NE(row.speaker, "Others") << row.text;
        EXPECT_TRUE(privateFolderEmpty());
    }
}

TEST_P(MeetingTracksTest, AFaultOfTheMomentOnATrackHoldsTheWholeJobBack)
{
    std::optional<SmallFileSystem> smallRuntime;
    // A sealed track that cannot be looked at: a link to itself stands in
    // its place, so that a look at it fails (ELOOP) rather than find nothing.
    const auto unlookable = [](const fs::path &track) {
        const fs::path sealed = track.string() + ".enc";
        fs::rename(sealed, sealed.string() + ".aside");
        fs::create_symlink(sealed.filename(), sealed);
        return [sealed] {
            fs::remove(sealed);
            fs::rename(sealed.string() + ".aside", sealed);
        };
    };
    std::function<void()> restore;
    const struct
    {
        const char *name;
        std::function<bool()> fault; // false: the fault cannot be made here
        std::function<void()> lift;
        std::string said;
    } cases[] = {
        {"memory",
         [&] {
             engine.failures.emplace(wavFile(40), TranscriptionEngineError::transcriptionFailed("no memory", FailureCause::memory));
             return true;
         },
         [&] { engine.failures.clear(); }, "Transcription failed: no memory"},
        {"a look at the system track",
         [&] {
             restore = unlookable(system);
             return true;
         },
         [&] { restore(); }, "Too many levels of symbolic links"},
        {"a look at the microphone track",
         [&] {
             restore = unlookable(mic);
             return true;
         },
         [&] { restore(); }, "Too many levels of symbolic links"},
        // The private copy of the system track does not fit; the microphone's does.
        {"disk", [&] { return smallRuntime.emplace(runtime.path().string(), "size=1m").isMounted(); },
         [&] { smallRuntime.reset(); }, "No space left on device"},
    };
    queue->start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t recording = meeting(std::string("held-") + c.name, 40);
        if (!c.fault())
            GTEST_SKIP() << "a tmpfs cannot be mounted here";
        ConsoleCapture console;
        const std::int64_t job = queue->enqueueJob(recording);
        const std::string waits = "TranscriptionQueue: Job " + std::to_string(job) + " cannot run now: ";
        ASSERT_TRUE(waitUntil([&] { return !console.linesStartingWith(waits).empty() && !queue->isProcessing(); }, 20s));
        const std::string said = console.linesStartingWith(waits).front();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(status(job), "pending");
        EXPECT_TRUE(rows(recording).empty());

        c.lift();
        const std::size_t before = engine.transcribed.size();
        clock.advance(RetryPause::longest);
        ASSERT_TRUE(waitUntil([&] { return status(job) == "completed" && !queue->isProcessing(); }, 20s));
        EXPECT_EQ(outcome(job).errorMessage, "");
        const std::vector<Bytes> again(engine.transcribed.begin() + std::ptrdiff_t(before), engine.transcribed.end());
        EXPECT_EQ(std::set<Bytes>(again.begin(), again.end()), (std::set<Bytes>{wavFile(1.0), wavFile(40)}));
        const std::vector<Row> stored = rows(recording);
        EXPECT_NE(std::find(stored.begin(), stored.end(), Row{"fine thanks", "Others"}), stored.end());
        EXPECT_TRUE(privateFolderEmpty());
    }
}

// A side refused by the store leaves nothing of the meeting, not the other
// side alone; the next job stores each side once.
TEST_P(MeetingTracksTest, BothSidesAreStoredOrNoneAndARunAgainStoresEachOnce)
{
    const std::int64_t recording = meeting("sides");
    ASSERT_TRUE(database.execute("CREATE TRIGGER refuse BEFORE INSERT ON transcript WHEN NEW.text = 'fine thanks' "
                                 "BEGIN SELECT RAISE(ABORT, 'row refused'); END"));
    const std::int64_t refused = queue->enqueueJob(recording);
    ASSERT_TRUE(runUntilDone(refused));
    EXPECT_EQ(outcome(refused).errorMessage, "Failed to store transcript: row refused");
    EXPECT_TRUE(rows(recording).empty());

    ASSERT_TRUE(database.execute("DROP TRIGGER refuse"));
    const std::int64_t again = queue->enqueueJob(recording);
    ASSERT_TRUE(runUntilDone(again));
    EXPECT_EQ(status(again), "completed");
    const std::vector<Row> stored = rows(recording);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), Row{"fine thanks", "Others"}), 1);
    std::vector<Row> sorted = stored;
    std::sort(sorted.begin(), sorted.end(), [](const Row &a, const Row &b) { return a.text < b.text; });
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << testing::PrintToString(stored);
}

INSTANTIATE_TEST_SUITE_P(Meetings, MeetingTracksTest, ::testing::Values("meeting:both:headphones", "meeting:both:speakers"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.index == 0 ? "headphones" : "speakers");
                         });

struct SplitCase
{
    const char *name;
    std::string source;
    std::optional<SmartSpeakerMode> jobMode;
    std::string setting; // "smartSpeakerAssignment"
    std::vector<Row> rows;
    int diarizations;
};

void PrintTo(const SplitCase &c, std::ostream *out)
{
    *out << c.name;
}

class SpeakerSplitTest : public TranscriptionQueueTest, public ::testing::WithParamInterface<SplitCase>
{
};

TEST_P(SpeakerSplitTest, NumbersTheSidesTheModeSplits)
{
    const SplitCase &c = GetParam();
    defaults.set(SmartSpeakerModes::defaultsKey, c.setting);
    // Two speakers on each track: the first second and the second.
    diarizer.turns = {turn(0, 1, "1"), turn(1, 2, "2")};
    const fs::path mic = root.path() / "rec-mic.m4a";
    sealTrack(mic, 1.0, micSegments);
    sealTrack(root.path() / "rec-system.m4a", 0.5, {{"fine", 0.2, 0.9, {}}, {"thanks", 1.1, 2.0, {}}});
    const std::int64_t recording = insertRecording(c.source, mic);
    const std::int64_t job = queue->enqueueJob(recording, std::nullopt, c.jobMode);
    ASSERT_TRUE(runUntilDone(job)) << c.name;
    EXPECT_EQ(status(job), "completed") << c.name;
    EXPECT_EQ(rows(recording), c.rows) << c.name;
    EXPECT_EQ(diarizer.calls, c.diarizations) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SpeakerSplitTest,
    ::testing::Values(
        SplitCase{"plain, setting off", "imported", std::nullopt, "off", micAsSpeaker, 0},
        SplitCase{"plain, setting others", "imported", std::nullopt, "others",
                  {{"hello there", "Speaker 1"}, {"how are you", "Speaker 2"}}, 1},
        SplitCase{"unknown setting counts as off", "imported", std::nullopt, "loud", micAsSpeaker, 0},
        SplitCase{"the job's own mode wins", "imported", SmartSpeakerMode::off, "both", micAsSpeaker, 0},
        SplitCase{"headphones, you", "meeting:both:headphones", SmartSpeakerMode::you, "off",
                  {{"hello there", "You 1"}, {"fine", "Others"}, {"how are you", "You 2"}, {"thanks", "Others"}}, 1},
        SplitCase{"headphones, both", "meeting:both:headphones", std::nullopt, "both",
                  {{"hello there", "You 1"}, {"fine", "Others 1"}, {"how are you", "You 2"}, {"thanks", "Others 2"}}, 2}),
    [](const ::testing::TestParamInfo<SplitCase> &info) { return caseName(info.param.name); });

TEST_F(TranscriptionQueueTest, OneSegmentIsNeverDiarizedAndAFailedDiarizationKeepsFlatLabels)
{
    defaults.set(SmartSpeakerModes::defaultsKey, std::string("both"));
    sealTrack(root.path() / "one.m4a", 0.5, {{"alone", 0, 1, {}}});
    sealTrack(root.path() / "two.m4a", 1.0, micSegments);
    diarizer.fail = true;
    ConsoleCapture console;
    const std::int64_t first = insertRecording("imported", root.path() / "one.m4a");
    const std::int64_t second = insertRecording("imported", root.path() / "two.m4a");
    queue->enqueueJob(first);
    const std::int64_t job = queue->enqueueJob(second);
    ASSERT_TRUE(runUntilDone(job));
    EXPECT_EQ(rows(first), (std::vector<Row>{{"alone", "Speaker"}}));
    EXPECT_EQ(rows(second), micAsSpeaker);
    EXPECT_EQ(diarizer.calls, 1);
    EXPECT_TRUE(console.contains("TranscriptionQueue: diarization failed (no models); using flat 'Speaker'"));
}

// The speaker models cannot be had for memory now: the job waits rather
// than complete with its speakers unnumbered, and numbers them once the
// memory is there.
TEST_F(TranscriptionQueueTest, ASpeakerAnalysisThatFailsForMemoryHoldsTheJobBack)
{
    defaults.set(SmartSpeakerModes::defaultsKey, std::string("both"));
    const fs::path speakerModels = root.path() / "speaker-models";
    DiarizerTestModels::writeModels(speakerModels);
    std::atomic<std::uint64_t> available{1000};
    SpeakerDiarizer speakers(
        [&] {
            MemoryBudget budget;
            budget.machineBytes = 8'000'000'000;
            budget.availableBytes = available;
            return DiarizerModels::load(speakerModels / "pyannote_segmentation.mlmodelc",
                                        speakerModels / "wespeaker_v2.mlmodelc", std::nullopt, budget);
        },
        speakerModels, {}, clock);
    // Voice 9, then voice 4.
    const Bytes track = floatWavFile(CodedDiarizerAudio(10 * 16000).speak(0, 0, 9, 20, 200).speak(0, 1, 4, 250, 500).samples());
    const fs::path path = root.path() / "talk.m4a";
    FileIO::writeFile(path.string() + ".enc", encryptor.encrypt(track));
    engine.script[track] = {{"first voice", 0.5, 3.2, {}}, {"second voice", 4.4, 8.2, {}}};
    const std::int64_t recording = insertRecording("imported", path);

    TranscriptionQueue withSpeakers(database,
                                    {&engine, models.get(), &speakers, &defaults, &encryptor,
                                     TranscriptionQueue::Services::StaleCopies::remove, &clock},
                                    {20ms, 20ms});
    ConsoleCapture console;
    const std::int64_t job = withSpeakers.enqueueJob(recording);
    const std::string waits = "TranscriptionQueue: Job " + std::to_string(job) + " cannot run now: ";
    withSpeakers.start();
    ASSERT_TRUE(waitUntil([&] { return !console.linesStartingWith(waits).empty() && !withSpeakers.isProcessing(); }, 20s))
        << status(job);
    const std::string said = console.linesStartingWith(waits).front();
    EXPECT_NE(said.find("do not fit in the memory"), std::string::npos) << said;
    EXPECT_EQ(status(job), "pending");
    EXPECT_TRUE(rows(recording).empty());

    available = 8'000'000'000;
    clock.advance(RetryPause::longest);
    ASSERT_TRUE(waitUntil([&] { return status(job) == "completed" && !withSpeakers.isProcessing(); }, 20s)) << status(job);
    EXPECT_EQ(rows(recording), (std::vector<Row>{{"first voice", "Speaker 1"}, {"second voice", "Speaker 2"}}));
}

TEST_F(TranscriptionQueueTest, SegmentsAreStoredAsTheEngineGaveThem)
{
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    const std::int64_t recording = insertRecording("imported", root.path() / "a.m4a");
    ASSERT_TRUE(runUntilDone(queue->enqueueJob(recording)));
    const std::vector<TranscriptRecord> stored = database.getTranscripts(recording);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_DOUBLE_EQ(stored[0].startOffset, 0.0);
    EXPECT_DOUBLE_EQ(stored[0].endOffset, 1.0);
    EXPECT_EQ(stored[0].confidence, std::optional<double>(-0.2));
    EXPECT_EQ(stored[1].confidence, std::nullopt); // NULL in the row
    EXPECT_EQ(database.searchTranscripts("there", 10).size(), 1u);
}

// A row naming tracks outside the data root (written by hand, or left by a
// root that was copied elsewhere) names no file: its job fails as one whose
// tracks are missing, and nothing of those tracks is read.
TEST_F(TranscriptionQueueTest, ARecordingWhoseRowLeadsOutOfTheDataRootIsNeverRead)
{
    TemporaryDirectory outside;
    sealTrack(outside.path() / "talk-mic.m4a", 1.0, micSegments);
    sealTrack(outside.path() / "talk-system.m4a", 0.5, systemSegments);
    const fs::path leadingOut = fs::path("..") / outside.path().filename() / "talk-mic.m4a";
    for (const auto &[source, path] : {std::pair<std::string, fs::path>{"imported", outside.path() / "talk-mic.m4a"},
                                       {"meeting:both:headphones", outside.path() / "talk-mic.m4a"},
                                       {"meeting:both:speakers", leadingOut}}) {
        SCOPED_TRACE(source + " " + path.string());
        const std::int64_t recording = insertRecording(source, path);
        const std::int64_t job = queue->enqueueJob(recording);
        ASSERT_TRUE(runUntilDone(job));
        EXPECT_EQ(status(job), "failed");
        EXPECT_EQ(outcome(job).errorMessage.substr(0, 20), "Audio file not found");
        EXPECT_TRUE(rows(recording).empty());
    }
    EXPECT_TRUE(engine.transcribed.empty());
    EXPECT_EQ(diarizer.calls, 0);
}

// A plain track whose name is a link to a user's file outside the data root,
// or a second name of one, fails its job with what was found there: the
// user's file is never opened, transcribed or changed.
TEST_F(TranscriptionQueueTest, APlainTrackThatIsALinkOrASecondNameOfAUsersFileIsNeverRead)
{
    TemporaryDirectory outside;
    const fs::path usersFile = outside.path() / "interview.wav";
    FileIO::writeFile(usersFile, wavFile(1.0), 0644);
    engine.script[wavFile(1.0)] = micSegments;
    const fs::path track = root.path() / "audio/2025/03/07/imported-05-00-00.wav";
    fs::create_directories(track.parent_path());
    const struct
    {
        const char *what;
        std::function<void()> plant;
        std::string predicate;
    } cases[] = {
        {"a link", [&] { fs::create_symlink(usersFile, track); }, "is a link, not a plain file"},
        {"a second name", [&] { fs::create_hard_link(usersFile, track); }, "has 2 names, not one"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(track);
        c.plant();
        ReadWatch watch(usersFile);
        const std::int64_t recording = insertRecording("imported", track);
        const std::int64_t job = queue->enqueueJob(recording);
        ASSERT_TRUE(runUntilDone(job));
        EXPECT_EQ(status(job), "failed");
        EXPECT_EQ(outcome(job).errorMessage, "Could not read " + track.string() + ": it " + c.predicate);
        EXPECT_TRUE(rows(recording).empty());
        EXPECT_EQ(watch.reads(), std::vector<std::string>{});
    }
    EXPECT_TRUE(engine.transcribed.empty());
    EXPECT_EQ(FileIO::readFile(usersFile, UINT64_MAX), wavFile(1.0));
    EXPECT_TRUE(privateFolderEmpty());
}

TEST(AttributeSpeaker, CountsDuplicateAgainstMicOnlyWindowsThatOverlapStrictly)
{
    using Analysis = AudioEchoCancellation::SimilarityAnalysis;
    using C = Analysis::Classification;
    const auto analysis = [](int duplicates, int micOnly, int mixed) {
        Analysis a;
        double at = 1.0;
        for (int i = 0; i < duplicates; ++i, at += 0.1)
            a.windows.push_back({at, 0.4, 0, 0, C::duplicate});
        for (int i = 0; i < micOnly; ++i, at += 0.1)
            a.windows.push_back({at, 0.4, 0, 0, C::micOnly});
        for (int i = 0; i < mixed; ++i, at += 0.1)
            a.windows.push_back({at, 0.4, 0, 0, C::mixed});
        return a;
    };
    const AppTranscriptionSegment segment{"x", 1.0, 3.0, {}};
    struct Case
    {
        Analysis analysis;
        AppTranscriptionSegment segment;
        std::string speaker;
    };
    const std::vector<Case> cases = {
        {analysis(3, 3, 0), segment, "You"},
        {analysis(4, 3, 0), segment, "Others"},
        {analysis(4, 0, 0), segment, "Others"},
        {analysis(0, 0, 5), segment, "You"},
        {Analysis{}, segment, "You"},
        // Touching at an edge is no overlap: the window ends where the segment starts.
        {analysis(4, 0, 0), {"x", 1.4, 3.0, {}}, "Others"}, // the last windows still overlap
        {analysis(1, 0, 0), {"x", 1.4, 3.0, {}}, "You"},
        {analysis(1, 0, 0), {"x", 0.0, 1.0, {}}, "You"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(TranscriptionJobSteps::attributeSpeaker(cases[i].segment, cases[i].analysis), cases[i].speaker) << i;
}

TEST_F(TranscriptionQueueTest, EnqueueLinesNameTheModelAndTheSpeakerMode)
{
    ConsoleCapture console;
    const std::int64_t recording = insertRecording("imported", root.path() / "a.m4a");
    const std::int64_t plain = queue->enqueueJob(recording);
    const std::int64_t chosen = queue->enqueueJob(recording, std::string(model), SmartSpeakerMode::both);
    const std::string prefix = "TranscriptionQueue: Enqueued job ";
    const std::string segment = " for audio segment " + std::to_string(recording);
    EXPECT_EQ(console.linesStartingWith(prefix),
              (std::vector<std::string>{prefix + std::to_string(plain) + segment,
                                        prefix + std::to_string(chosen) + segment + " (model: " + model +
                                            ") (speakers: both)"}));
    EXPECT_EQ(queue->pendingJobCount(), 2);
    EXPECT_FALSE(queue->isStarted()) << "queued before start: counted, not run";
    EXPECT_EQ(status(plain), "pending");
}

TEST_F(TranscriptionQueueTest, StartsOnceAndRunsJobsQueuedBeforeIt)
{
    ConsoleCapture console;
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    const std::int64_t job = queue->enqueueJob(insertRecording("imported", root.path() / "a.m4a"));
    QCoreApplication::processEvents();
    EXPECT_EQ(status(job), "pending");
    queue->start();
    queue->start();
    ASSERT_TRUE(runUntilDone(job));
    EXPECT_EQ(console.linesStartingWith("TranscriptionQueue: Starting queue processor").size(), 1u);
    EXPECT_EQ(engine.loadedModels, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(TranscriptionQueueTest, AnIdleLoopStartsANewJobAtOnce)
{
    queue = makeQueue({1min, 1min});
    queue->start();
    QCoreApplication::processEvents(); // the first look finds nothing and sleeps a minute
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    const std::int64_t job = queue->enqueueJob(insertRecording("imported", root.path() / "a.m4a"));
    EXPECT_TRUE(waitUntil([&] { return status(job) == "completed"; }, 5s));
}

TEST_F(TranscriptionQueueTest, ModelsAreUnloadedAfterTheIdlePauseAndLoadedAgainForTheNextJob)
{
    queue = makeQueue({20ms, 20ms, 100ms});
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    sealTrack(root.path() / "b.m4a", 0.5, systemSegments);
    engine.hold = true;
    const std::int64_t first = queue->enqueueJob(insertRecording("imported", root.path() / "a.m4a"));
    queue->start();
    ASSERT_TRUE(waitUntil([&] { return engine.held.size() == 1; }, 5s));
    // A job that outlasts the pause keeps its models.
    waitUntil([] { return false; }, 300ms);
    EXPECT_EQ(engine.unloads, 0);
    EXPECT_EQ(diarizer.releases, 0);
    engine.hold = false;
    engine.release();
    ASSERT_TRUE(waitUntil([&] { return status(first) == "completed" && !queue->isProcessing(); }, 5s));

    ASSERT_TRUE(waitUntil([&] { return engine.unloads == 1 && diarizer.releases == 1; }, 5s));
    EXPECT_FALSE(engine.isReady());

    const std::int64_t second = queue->enqueueJob(insertRecording("imported", root.path() / "b.m4a"));
    ASSERT_TRUE(waitUntil([&] { return status(second) == "completed"; }, 5s));
    EXPECT_EQ(engine.loadedModels.size(), 2u);
    EXPECT_TRUE(waitUntil([&] { return engine.unloads == 2; }, 5s));
}

TEST_F(TranscriptionQueueTest, BetweenJobsTheStateIsIdle)
{
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    sealTrack(root.path() / "b.m4a", 0.5, systemSegments);
    // The whole published state at every change of the progress, which is
    // reset last when a job ends.
    std::vector<std::string> seen;
    QObject::connect(queue.get(), &TranscriptionQueue::transcriptionProgressChanged, [&](double progress) {
        seen.push_back(std::to_string(progress) + (queue->isProcessing() ? " processing" : " idle") +
                       (queue->currentJob() ? " job" : " none") + (privateFolderEmpty() ? " empty" : " copies"));
    });
    queue->enqueueJob(insertRecording("imported", root.path() / "a.m4a"));
    const std::int64_t last = queue->enqueueJob(insertRecording("imported", root.path() / "b.m4a"));
    ASSERT_TRUE(runUntilDone(last));
    const std::vector<std::string> oneJob = {"0.500000 processing job copies", "0.000000 idle none empty"};
    std::vector<std::string> twoJobs = oneJob;
    twoJobs.insert(twoJobs.end(), oneJob.begin(), oneJob.end());
    EXPECT_EQ(seen, twoJobs);
    EXPECT_EQ(queue->pendingJobCount(), 0);
}

TEST_F(TranscriptionQueueTest, HeadphoneTracksReportProgressInTheirHalves)
{
    sealTrack(root.path() / "r-mic.m4a", 1.0, micSegments);
    sealTrack(root.path() / "r-system.m4a", 0.5, systemSegments);
    std::vector<double> progress;
    QObject::connect(queue.get(), &TranscriptionQueue::transcriptionProgressChanged,
                     [&](double value) { progress.push_back(value); });
    const std::int64_t job = queue->enqueueJob(insertRecording("meeting:both:headphones", root.path() / "r-mic.m4a"));
    ASSERT_TRUE(runUntilDone(job));
    EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 0}));
}

TEST_F(TranscriptionQueueTest, ProgressArrivingAfterItsJobEndedIsDropped)
{
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    TranscriptionEngine::ProgressHandler late;
    engine.hold = true;
    const std::int64_t job = queue->enqueueJob(insertRecording("imported", root.path() / "a.m4a"));
    queue->start();
    ASSERT_TRUE(waitUntil([&] { return !engine.held.empty(); }, 10s));
    EXPECT_TRUE(queue->isProcessing());
    EXPECT_EQ(queue->currentJob()->id, job);
    EXPECT_FALSE(privateFolderEmpty()) << "the running job's copy";
    engine.release();
    ASSERT_TRUE(runUntilDone(job));
    std::vector<double> progress;
    QObject::connect(queue.get(), &TranscriptionQueue::transcriptionProgressChanged,
                     [&](double value) { progress.push_back(value); });
    // Another report of the ended job's transcription.
    engine.lastProgress(0.9);
    // Hand-offs to the main thread run in order: once this one ran, so did the report.
    bool delivered = false;
    QueuedCall::post(queue.get(), [&] { delivered = true; });
    ASSERT_TRUE(waitUntil([&] { return delivered; }, 5s));
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(queue->transcriptionProgress(), 0);
}

TEST_F(TranscriptionQueueTest, TheOldestJobWaitsForItsModelAndHoldsBackLaterJobs)
{
    ConsoleCapture console;
    LoggedLines log;
    const auto loggedAbout = [&](const std::string &prefix, const std::string &part) {
        const std::vector<std::string> logged = log.lines();
        return std::count_if(logged.begin(), logged.end(), [&](const std::string &line) {
            return line.starts_with(prefix) && line.find(part) != std::string::npos;
        });
    };
    // The model's folder is there, but cut short.
    const fs::path small = ModelManager::modelsDirectory(root.path()) / "openai_whisper-small.en";
    writeSpeechModel(small);
    const fs::path weights = small / "TextDecoder.mlmodelc" / "weights.safetensors";
    fs::resize_file(weights, fs::file_size(weights) / 2);
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    const std::int64_t recording = insertRecording("imported", root.path() / "a.m4a");
    const std::int64_t blocked = queue->enqueueJob(recording, std::string("openai_whisper-small.en"));
    const std::int64_t later = queue->enqueueJob(recording, std::string(model));
    std::size_t scans = 0;
    QObject::connect(models.get(), &ModelManager::scanFinished, [&scans] { ++scans; });
    queue->start();
    // The wait is said, with what to do; why the folder does not load, and the
    // command that converts it again, once the catalogue's scan has seen it.
    const std::string waiting = "TranscriptionQueue: Model openai_whisper-small.en does not load, waiting...";
    const std::string doesNotLoad = "ModelManager: " + small.string() + " does not load (";
    const std::string command = "scripts/convert-speech-model small.en.pt gpt2.tiktoken --models-dir ";
    ASSERT_TRUE(waitUntil(
        [&] {
            return console.contains(waiting) && loggedAbout(doesNotLoad, "TextDecoder.mlmodelc") > 0 &&
                   loggedAbout("ModelManager: ", command) > 0;
        },
        timeForLiveProgram(10s)))
        << testing::PrintToString(console.lines()) << testing::PrintToString(log.lines());
    // Many looks later (each asks the catalogue to scan again), each has been said once.
    const std::size_t seen = scans;
    ASSERT_TRUE(waitUntil([&] { return scans >= seen + 10; }, timeForLiveProgram(10s))) << scans - seen << " scans";
    EXPECT_EQ(console.linesStartingWith(waiting).size(), 1u);
    EXPECT_EQ(console.linesStartingWith("TranscriptionQueue: Settings › Audio shows how to install openai_whisper-small.en")
                  .size(),
              1u);
    EXPECT_EQ(loggedAbout(doesNotLoad, "TextDecoder.mlmodelc"), 1);
    EXPECT_EQ(loggedAbout("ModelManager: ", command), 1);
    log.stop();
    EXPECT_EQ(status(blocked), "pending");
    EXPECT_EQ(status(later), "pending");
    EXPECT_TRUE(engine.loadedModels.empty());
}

// A model folder whose configuration is a FIFO: nothing on the main thread
// opens it (the loop would block for good), and the waiting job says why once.
// Files of a model's folder that are no plain files of its own (a FIFO for
// its configuration or tokenizer, a link to a copy outside for its prefill
// folder or tokenizer) hold its job back with why, said once however many
// looks follow; nothing is loaded, and nothing outside is read.
TEST_F(TranscriptionQueueTest, AJobWaitingForAModelWhoseFilesAreNotItsOwnSaysWhyOnce)
{
    const fs::path small = ModelManager::modelsDirectory(root.path()) / "openai_whisper-small.en";
    const fs::path outside = root.path() / "outside";
    const auto fifoAt = [](const fs::path &file) {
        fs::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    };
    const struct
    {
        const char *what;
        std::function<void()> plant;
        std::string reason;
    } cases[] = {
        {"configuration as a FIFO", [&] { fifoAt(small / "config.json"); }, "config.json is a FIFO, not a plain file"},
        {"prefill as a link to a copy outside",
         [&] {
             fs::copy(small / "TextDecoder.mlmodelc", outside / "TextDecoderContextPrefill.mlmodelc", fs::copy_options::recursive);
             fs::create_directory_symlink(outside / "TextDecoderContextPrefill.mlmodelc", small / "TextDecoderContextPrefill.mlmodelc");
         },
         "the model at " + (small / "TextDecoderContextPrefill.mlmodelc").string() +
             " cannot be loaded: TextDecoderContextPrefill.mlmodelc is a link, not a folder"},
        {"tokenizer as a FIFO", [&] { fifoAt(small / "tokenizer.json"); },
         "its tokenizer cannot be used: " + (small / "tokenizer.json").string() + " is a FIFO, not a plain file"},
        {"tokenizer as a link to a copy outside",
         [&] {
             std::ofstream(outside / "tokenizer.json") << "{}";
             fs::create_symlink(outside / "tokenizer.json", small / "tokenizer.json");
         },
         "its tokenizer cannot be used: " + (small / "tokenizer.json").string() + " is a link, not a plain file"},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(small);
        fs::remove_all(outside);
        writeSpeechModelFiles(small);
        fs::create_directories(outside);
        c.plant();
        // The catalogue has looked at the folder as planted.
        ASSERT_TRUE(waitUntil([&] {
            models->rescan();
            return models->folderProblem("openai_whisper-small.en").value_or("").find(c.reason) != std::string::npos;
        }, 10s)) << models->folderProblem("openai_whisper-small.en").value_or("none");
        ReadWatch watch(outside);
        ConsoleCapture console;
        std::size_t scans = 0;
        const QMetaObject::Connection counting =
            QObject::connect(models.get(), &ModelManager::scanFinished, [&scans] { ++scans; });
        const fs::path track = root.path() / ("a" + std::to_string(++round) + ".m4a");
        sealTrack(track, 1.0, micSegments);
        const std::int64_t job = queue->enqueueJob(insertRecording("imported", track), std::string("openai_whisper-small.en"));
        queue->start();
        const std::string waiting = "TranscriptionQueue: Model openai_whisper-small.en does not load, waiting...";
        ASSERT_TRUE(waitUntil([&] { return console.contains(waiting); }, timeForLiveProgram(10s)));
        // Many looks and scans later (each look asks for one), each said once.
        const std::size_t seen = scans;
        ASSERT_TRUE(waitUntil([&] { return scans >= seen + 10; }, timeForLiveProgram(10s))) << scans - seen << " scans";
        QObject::disconnect(counting);
        EXPECT_EQ(console.linesStartingWith(waiting).size(), 1u);
        const std::vector<std::string> cannot =
            console.linesStartingWith("TranscriptionQueue: Model openai_whisper-small.en cannot be used: ");
        ASSERT_EQ(cannot.size(), 1u) << testing::PrintToString(console.lines());
        EXPECT_NE(cannot[0].find(c.reason), std::string::npos) << cannot[0];
        EXPECT_EQ(queue->waitingForModelId(), "openai_whisper-small.en");
        const std::optional<TranscriptionQueue::ModelWaitReason> wait = queue->modelWaitReason();
        ASSERT_TRUE(wait);
        EXPECT_EQ(wait->kind, TranscriptionQueue::ModelWaitReason::Kind::doesNotLoad);
        EXPECT_NE(wait->reason.find(c.reason), std::string::npos) << wait->reason;
        EXPECT_EQ(status(job), "pending");
        EXPECT_TRUE(engine.loadedModels.empty());
        EXPECT_EQ(watch.reads(), std::vector<std::string>{});
        // The next case starts with a queue of its own, this job out of its way.
        queue->stop();
        EXPECT_FALSE(database.updateJobStatus(job, "completed"));
        queue = makeQueue();
    }
}

// A model that does not fit in the memory the process can have is not
// installed: its row says what it needs and what there is, the log says so
// once, and its job waits with that reason, said once though the free
// memory's figure changes at every look. Once memory is freed, the job runs.
TEST_F(TranscriptionQueueTest, AJobWaitsWithTheReasonWhileItsModelDoesNotFitInMemory)
{
    ConsoleCapture console;
    LoggedLines log;
    const fs::path small = ModelManager::modelsDirectory(root.path()) / "openai_whisper-small.en";
    writeSpeechModel(small);
    std::atomic<std::uint64_t> available{2'000'000};
    queue.reset();
    models = std::make_unique<ModelManager>(root.path(), defaults, ModelManager::hubDownload, nullptr, [&available] {
        MemoryBudget budget;
        budget.machineBytes = 24'000'000'000;
        // A little less at every look, as on a machine in use.
        budget.availableBytes = available.fetch_sub(10'000);
        return budget;
    });
    ASSERT_TRUE(waitForScan(*models));
    queue = makeQueue();
    EXPECT_EQ(models->folderState("openai_whisper-small.en"), ModelManager::FolderState::tooLarge);
    const std::string reason = models->folderProblem("openai_whisper-small.en").value_or("none");
    EXPECT_TRUE(reason.starts_with("needs ")) << reason;
    EXPECT_NE(reason.find(" MB; this machine can give 2 MB"), std::string::npos) << reason;

    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    const std::int64_t job = queue->enqueueJob(insertRecording("imported", root.path() / "a.m4a"), std::string("openai_whisper-small.en"));
    queue->start();
    const std::string said = "TranscriptionQueue: Model openai_whisper-small.en cannot be used: ";
    ASSERT_TRUE(waitUntil([&] { return console.contains(said + reason); }, timeForLiveProgram(10s)));
    // Said as installed but not loadable now, with no advice to install it.
    EXPECT_EQ(console.linesStartingWith("TranscriptionQueue: Model openai_whisper-small.en is installed but cannot be loaded "
                                        "now, waiting...")
                  .size(),
              1u)
        << testing::PrintToString(console.lines());
    EXPECT_EQ(console.linesStartingWith("TranscriptionQueue: Model openai_whisper-small.en not available").size(), 0u);
    {
        const std::optional<TranscriptionQueue::ModelWaitReason> wait = queue->modelWaitReason();
        ASSERT_TRUE(wait);
        EXPECT_EQ(wait->kind, TranscriptionQueue::ModelWaitReason::Kind::cannotBeLoadedNow);
        EXPECT_EQ(wait->reason, reason);
        EXPECT_FALSE(wait->triedAgainIn);
    }
    // Many looks and scans later, each scan with less memory free (ten scans
    // take 100,000 bytes off what the last one saw).
    const std::uint64_t seen = available.load();
    ASSERT_TRUE(waitUntil([&] { return available.load() + 100'000 <= seen; }, timeForLiveProgram(10s)))
        << available.load() << " bytes after " << seen;
    EXPECT_EQ(console.linesStartingWith(said).size(), 1u);
    {
        const std::vector<std::string> logged = log.lines();
        EXPECT_EQ(std::count(logged.begin(), logged.end(), "ModelManager: " + small.string() + " is not loaded: its model " + reason), 1);
    }
    log.stop();
    EXPECT_EQ(status(job), "pending");
    EXPECT_EQ(models->folderProblem("openai_whisper-small.en"), reason);

    // Memory freed, then taken again between the catalogue's look and the
    // load: the engine refuses the load, and the job waits again, never failed.
    // So does a folder that changed under the load (a link put in a model's
    // place, a folder gone for a moment between the look and the load).
    available = 20'000'000'000;
    for (const TranscriptionEngineError &refusal :
         {TranscriptionEngineError::modelTooLarge("openai_whisper-small.en", "needs 36 MB; this machine can give 1 MB"),
          TranscriptionEngineError::modelUnreachable("openai_whisper-small.en", "AudioEncoder.mlmodelc is a link, not a folder"),
          TranscriptionEngineError::modelNotFound("openai_whisper-small.en")}) {
        SCOPED_TRACE(refusal.what());
        engine.loadFailure = refusal;
        const std::size_t loads = engine.loadedModels.size();
        ASSERT_TRUE(waitUntil([&] { return engine.loadedModels.size() >= loads + 3; }, timeForLiveProgram(10s)));
        EXPECT_NE(status(job), "failed");
        EXPECT_NE(status(job), "completed");
    }
    // Refused for now with a pause: the reason without the engine's own
    // "when", and the time left as it runs down.
    engine.loadFailure = TranscriptionEngineError::modelUnreachable(
        "openai_whisper-small.en", "out of memory; it is tried again in 10 s", std::chrono::seconds(10));
    const auto paused = [&] {
        const std::optional<TranscriptionQueue::ModelWaitReason> wait = queue->modelWaitReason();
        return wait && wait->triedAgainIn ? std::optional(*wait) : std::nullopt;
    };
    ASSERT_TRUE(waitUntil([&] { return paused().has_value(); }, timeForLiveProgram(10s)));
    EXPECT_EQ(paused()->kind, TranscriptionQueue::ModelWaitReason::Kind::cannotBeLoadedNow);
    EXPECT_EQ(paused()->reason, "out of memory");
    EXPECT_EQ(*paused()->triedAgainIn, std::chrono::seconds(10));
    clock.advance(std::chrono::seconds(4));
    EXPECT_EQ(*paused()->triedAgainIn, std::chrono::seconds(6));
    engine.loadFailure.reset();
    clock.advance(std::chrono::seconds(6));
    EXPECT_TRUE(waitUntil([&] { return status(job) == "completed"; }, timeForLiveProgram(20s))) << status(job);
}

// Out of descriptors, the models folder cannot be read: the job waits for
// its model, said as a folder looked at again (no advice to install what is
// there), and the queue's looks, every 20 ms, make the catalogue look at the
// folder no more than once per pause. Once the fault lifts, the job runs.
TEST_F(TranscriptionQueueTest, AWaitForAModelsFolderThatCannotBeReadNowLooksAtItOncePerPause)
{
    queue.reset();
    models = std::make_unique<ModelManager>(root.path(), defaults, ModelManager::hubDownload, nullptr, MemoryBudget::current, clock);
    ASSERT_TRUE(waitForScan(*models));
    queue = makeQueue();
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    const std::int64_t job = queue->enqueueJob(insertRecording("imported", root.path() / "a.m4a"));
    ConsoleCapture console;
    int scans = 0;
    QObject::connect(models.get(), &ModelManager::scanFinished, [&scans] { ++scans; });
    {
        const DescriptorsTaken taken;
        ASSERT_TRUE(taken.lowered());
        // A failed look changes what the catalogue watches, which brings one more.
        ASSERT_TRUE(waitForScan(*models));
        ASSERT_TRUE(waitForScan(*models));
        ASSERT_TRUE(models->cannotBeReadNow(model));
        queue->start();
        const std::string said = "TranscriptionQueue: Model " + std::string(model) + " cannot be read now; it is looked at again in ";
        ASSERT_TRUE(waitUntil([&] { return !console.linesStartingWith(said).empty(); }, 10s))
            << testing::PrintToString(console.lines());
        EXPECT_TRUE(console.contains("TranscriptionQueue: Model " + std::string(model) + " cannot be read now, waiting..."))
            << testing::PrintToString(console.lines());
        const std::optional<TranscriptionQueue::ModelWaitReason> wait = queue->modelWaitReason();
        ASSERT_TRUE(wait);
        EXPECT_EQ(wait->kind, TranscriptionQueue::ModelWaitReason::Kind::cannotBeReadNow);
        EXPECT_TRUE(wait->triedAgainIn);
        const int seen = scans;
        EXPECT_FALSE(waitUntil([&] { return scans > seen; }, 50 * 20ms)) << scans - seen << " looks within the pause";
        clock.advance(RetryPause::longest);
        EXPECT_TRUE(waitUntil([&] { return scans > seen; }, 10s));
        EXPECT_FALSE(waitUntil([&] { return scans > seen + 1; }, 50 * 20ms)) << scans - seen << " looks within the next pause";
        EXPECT_EQ(status(job), "pending");
    }
    clock.advance(RetryPause::longest);
    ASSERT_TRUE(runUntilDone(job));
    EXPECT_EQ(status(job), "completed");
    EXPECT_EQ(console.linesStartingWith("TranscriptionQueue: Settings › Audio shows how to install").size(), 0u);
}

TEST_F(TranscriptionQueueTest, AJobWithoutAModelUsesTheModelSelectedWhenItRuns)
{
    ConsoleCapture console;
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    const std::int64_t job = queue->enqueueJob(insertRecording("imported", root.path() / "a.m4a"));
    models->setSelectedModelId("openai_whisper-small.en");
    queue->start();
    ASSERT_TRUE(waitUntil(
        [&] { return !console.linesStartingWith("TranscriptionQueue: Model openai_whisper-small.en").empty(); }, 10s));
    EXPECT_EQ(status(job), "pending");
    models->setSelectedModelId(model);
    ASSERT_TRUE(runUntilDone(job));
    EXPECT_EQ(status(job), "completed");
}

TEST_F(TranscriptionQueueTest, ARunningJobLeftByAnEarlierProcessIsProcessed)
{
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    const std::int64_t recording = insertRecording("imported", root.path() / "a.m4a");
    const std::int64_t job = database.insertTranscriptionJob(recording);
    EXPECT_FALSE(database.updateJobStatus(job, "running"));
    // A copy an earlier process never removed.
    Paths::writePrivateTemporaryFile(Bytes{1, 2, 3}, "m4a");
    ASSERT_TRUE(runUntilDone(job));
    EXPECT_EQ(status(job), "completed");
    EXPECT_EQ(rows(recording), micAsSpeaker);
    EXPECT_TRUE(privateFolderEmpty());
}

TEST_F(TranscriptionQueueTest, FailuresAreRecordedAndTheLoopGoesOn)
{
    std::vector<std::pair<std::int64_t, bool>> finished;
    QObject::connect(queue.get(), &TranscriptionQueue::jobFinished,
                     [&](std::int64_t recording, bool completed) { finished.emplace_back(recording, completed); });
    sealTrack(root.path() / "b.m4a", 1.0, micSegments);
    // A model that does not load (not one that may load later: that waits).
    engine.loadFailure = TranscriptionEngineError::transcriptionFailed("Failed to load model: its weights have no valid header");
    const std::int64_t failedRecording = insertRecording("imported", root.path() / "b.m4a");
    const std::int64_t failed = queue->enqueueJob(failedRecording);
    ASSERT_TRUE(runUntilDone(failed));
    const JobOutcome result = outcome(failed);
    EXPECT_EQ(result.status, "failed");
    EXPECT_EQ(result.errorMessage, "Transcription failed: Failed to load model: its weights have no valid header");
    EXPECT_EQ(result.retryCount, 1);

    // A reason that breaks lines is kept as one line.
    engine.loadFailure = TranscriptionEngineError::transcriptionFailed("the model's output\nhas the wrong shape\r\n");
    const std::int64_t multiLineRecording = insertRecording("imported", root.path() / "b.m4a");
    const std::int64_t multiLine = queue->enqueueJob(multiLineRecording);
    ASSERT_TRUE(runUntilDone(multiLine));
    EXPECT_EQ(outcome(multiLine).errorMessage, "Transcription failed: the model's output has the wrong shape");

    engine.loadFailure.reset();
    const std::int64_t nextRecording = insertRecording("imported", root.path() / "b.m4a");
    const std::int64_t next = queue->enqueueJob(nextRecording);
    ASSERT_TRUE(runUntilDone(next));
    EXPECT_EQ(status(next), "completed");
    EXPECT_EQ(status(failed), "failed") << "a failed job is never taken again";
    EXPECT_EQ(finished, (std::vector<std::pair<std::int64_t, bool>>{
                            {failedRecording, false}, {multiLineRecording, false}, {nextRecording, true}}));
}

// A job whose own run fails for what may pass waits out a pause of its own,
// said in the log and on its row; the job queued after it runs meanwhile.
// It is not taken again before its pause is over, and runs once the fault
// has lifted, its row's reason gone.
TEST_F(TranscriptionQueueTest, AJobThatCannotRunNowWaitsAloneWhileTheJobsAfterItRun)
{
    ConsoleCapture console;
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    sealTrack(root.path() / "b.m4a", 1.5, micSegments);
    const Bytes faulty = wavFile(1.0);
    engine.failures.emplace(faulty, TranscriptionEngineError::transcriptionFailed("out of memory", FailureCause::memory));
    const std::int64_t first = insertRecording("imported", root.path() / "a.m4a");
    const std::int64_t firstJob = queue->enqueueJob(first);
    const std::int64_t laterJob = queue->enqueueJob(insertRecording("imported", root.path() / "b.m4a"));
    const std::string waits = "TranscriptionQueue: Job " + std::to_string(firstJob) + " cannot run now: ";
    queue->start();
    ASSERT_TRUE(waitUntil([&] { return status(laterJob) == "completed" && !queue->isProcessing(); }, 20s)) << status(laterJob);
    const std::vector<std::string> said = console.linesStartingWith(waits);
    ASSERT_EQ(said.size(), 1u) << testing::PrintToString(console.lines());
    EXPECT_NE(said[0].find("out of memory; it is tried again in 10 s"), std::string::npos) << said[0];
    EXPECT_EQ(status(firstJob), "pending");
    EXPECT_NE(outcome(firstJob).errorMessage.find("out of memory"), std::string::npos) << outcome(firstJob).errorMessage;
    // How long it still waits, as the clock moves on; nothing for the job that ran.
    EXPECT_EQ(queue->jobPauseLeft(firstJob), std::optional<Clock::Duration>(RetryPause::first));
    clock.advance(std::chrono::seconds(3));
    EXPECT_EQ(queue->jobPauseLeft(firstJob), std::optional<Clock::Duration>(RetryPause::first - std::chrono::seconds(3)));
    EXPECT_EQ(queue->jobPauseLeft(laterJob), std::nullopt);
    const auto tries = [&] { return std::count(engine.transcribed.begin(), engine.transcribed.end(), faulty); };
    EXPECT_FALSE(waitUntil([&] { return tries() > 1; }, 50 * 20ms)) << "taken again within its pause";

    // While it runs again, its row no longer says why it waited.
    engine.failures.clear();
    engine.hold = true;
    clock.advance(RetryPause::first);
    ASSERT_TRUE(waitUntil([&] { return !engine.held.empty(); }, 20s)) << status(firstJob);
    EXPECT_EQ(status(firstJob), "running");
    EXPECT_EQ(outcome(firstJob).errorMessage, "");
    engine.hold = false;
    engine.release();
    ASSERT_TRUE(waitUntil([&] { return status(firstJob) == "completed" && !queue->isProcessing(); }, 20s)) << status(firstJob);
    EXPECT_EQ(tries(), 2);
    EXPECT_EQ(outcome(firstJob).errorMessage, "");
    EXPECT_EQ(rows(first), micAsSpeaker);
}

// A copy Lumora decrypted into its own runtime folder a moment before, which
// the engine is refused (EACCES) for a while, is no refusal of the
// recording: the job waits, and completes with both sides once it opens.
TEST_F(TranscriptionQueueTest, LumorasOwnCopyRefusedForAWhileHoldsTheJobUntilItOpens)
{
    ConsoleCapture console;
    sealTrack(root.path() / "m-mic.m4a", 1.0, micSegments);
    sealTrack(root.path() / "m-system.m4a", 1.5, systemSegments);
    const std::int64_t recording = insertRecording("meeting:both:headphones", root.path() / "m-mic.m4a");
    ASSERT_TRUE(FileIO::createPrivateDirectories(privateFolder()));
    // The engine reads on this thread; the job thread, made at the start
    // before the folder is taken, still writes the copies.
    queue->start();
    std::optional<UnreadableFolder> refused(std::in_place, privateFolder());
    ASSERT_TRUE(refused->isHeld()) << refused->why();
    const std::int64_t job = queue->enqueueJob(recording);
    const std::string waits = "TranscriptionQueue: Job " + std::to_string(job) + " cannot run now: ";
    ASSERT_TRUE(waitUntil([&] { return !console.linesStartingWith(waits).empty() && !queue->isProcessing(); }, 20s))
        << status(job) << " " << outcome(job).errorMessage;
    EXPECT_EQ(status(job), "pending");
    EXPECT_NE(outcome(job).errorMessage.find("Permission denied"), std::string::npos) << outcome(job).errorMessage;

    refused.reset();
    clock.advance(RetryPause::first);
    ASSERT_TRUE(waitUntil([&] { return status(job) == "completed" && !queue->isProcessing(); }, 20s))
        << status(job) << " " << outcome(job).errorMessage;
    EXPECT_EQ(rows(recording), (std::vector<Row>{{"hello there", "You"}, {"fine thanks", "Others"}, {"how are you", "You"}}));
}

// A model load that fails naming no cause is one of the job's few tries:
// never waited out for hours, and the job fails with its own reason.
TEST_F(TranscriptionQueueTest, AModelLoadThatNamesNoCauseIsTriedAFewTimesThenFailsTheJob)
{
    engine.loadFailure = TranscriptionEngineError::transcriptionFailed("Failed to load model: labels do not match",
                                                                       std::logic_error("labels do not match"));
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    const std::int64_t job = queue->enqueueJob(insertRecording("imported", root.path() / "a.m4a"));
    queue->start();
    for (std::size_t run = 1; run < 3; ++run) {
        ASSERT_TRUE(waitUntil([&] { return engine.loadedModels.size() == run && !queue->isProcessing(); }, 20s)) << run;
        EXPECT_EQ(status(job), "pending");
        clock.advance(RetryPause::after(int(run)));
    }
    ASSERT_TRUE(waitUntil([&] { return status(job) == "failed" && !queue->isProcessing(); }, 20s)) << status(job);
    EXPECT_EQ(engine.loadedModels.size(), 3u);
    EXPECT_EQ(outcome(job).errorMessage, "Transcription failed: Failed to load model: labels do not match");
}

// A fault that lasts minutes never fails a job; one that lasts past the
// longest wait fails it with the last reason, and the recording is kept.
TEST_F(TranscriptionQueueTest, AJobFailsForAFaultOfTheMomentOnlyOnceItHasLastedForHours)
{
    ConsoleCapture console;
    const struct
    {
        const char *what;
        int faultyRuns; // 0: until it fails
        std::string status;
    } cases[] = {{"a fault of minutes", 5, "completed"}, {"a fault of hours", 0, "failed"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path track = root.path() / (c.faultyRuns ? "minutes.m4a" : "hours.m4a");
        sealTrack(track, c.faultyRuns ? 1.0 : 1.5, micSegments);
        const Bytes plain = wavFile(c.faultyRuns ? 1.0 : 1.5);
        const std::int64_t recording = insertRecording("imported", track);
        const std::int64_t job = queue->enqueueJob(recording);
        const std::string waits = "TranscriptionQueue: Job " + std::to_string(job) + " cannot run now: ";
        queue->start();
        const Clock::SteadyTime began = clock.steadyNow();
        for (int run = 1; run < 100; ++run) {
            // The last runs meet another fault, which is the one said.
            engine.failures.insert_or_assign(plain, TranscriptionEngineError::transcriptionFailed(
                                                        run < 20 ? "out of memory" : "Too many open files", FailureCause::system));
            if (c.faultyRuns && run > c.faultyRuns)
                engine.failures.clear();
            const std::size_t said = console.linesStartingWith(waits).size();
            ASSERT_TRUE(waitUntil(
                [&] {
                    return (console.linesStartingWith(waits).size() > said || status(job) != "pending") &&
                           !queue->isProcessing();
                },
                20s));
            if (status(job) != "pending")
                break;
            ASSERT_LT(clock.steadyNow() - began, TranscriptionQueue::longestJobWait) << "still waiting after the longest wait";
            clock.advance(RetryPause::after(run));
        }
        const JobOutcome result = outcome(job);
        EXPECT_EQ(result.status, c.status);
        if (c.faultyRuns) {
            EXPECT_EQ(result.errorMessage, "");
            continue;
        }
        EXPECT_GE(clock.steadyNow() - began, TranscriptionQueue::longestJobWait);
        EXPECT_EQ(result.errorMessage, "It could not be transcribed for 6 hours: Transcription failed: Too many open files. It is "
                                       "not tried again; the recording is kept.");
        EXPECT_TRUE(database.getAudioSegment(recording));
        EXPECT_TRUE(fs::exists(track.string() + ".enc"));
    }
}

// A failure that names no cause (a fault of the program's) is tried again
// a few times, then fails with its own reason; one of the moment that began
// hours before a restart is not taken for a new one. What the job's row keeps
// of its failures outlives the queue.
TEST_F(TranscriptionQueueTest, AJobsFailuresAreCountedAcrossRestarts)
{
    const struct
    {
        const char *name;
        TranscriptionEngineError failure;
        int runsBeforeRestart;
        Clock::Duration restartAfter;
        std::string reason;
    } cases[] = {
        {"no cause", TranscriptionEngineError::transcriptionFailed("labels do not match", std::logic_error("labels do not match")),
         2, RetryPause::longest, "Transcription failed: labels do not match"},
        {"memory, for hours", TranscriptionEngineError::transcriptionFailed("out of memory", FailureCause::memory), 1,
         TranscriptionQueue::longestJobWait,
         "It could not be transcribed for 6 hours: Transcription failed: out of memory. It is not tried again; the recording "
         "is kept."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path track = root.path() / (std::string(c.name) + ".m4a");
        const Bytes plain = wavFile(c.runsBeforeRestart + 1.0);
        sealTrack(track, c.runsBeforeRestart + 1.0, micSegments);
        engine.failures.insert_or_assign(plain, c.failure);
        const auto tries = [&] { return std::count(engine.transcribed.begin(), engine.transcribed.end(), plain); };
        const std::int64_t job = queue->enqueueJob(insertRecording("imported", track));
        queue->start();
        for (int run = 1; run <= c.runsBeforeRestart; ++run) {
            ASSERT_TRUE(waitUntil([&] { return tries() == run && !queue->isProcessing(); }, 20s));
            EXPECT_EQ(status(job), "pending");
            if (run < c.runsBeforeRestart)
                clock.advance(RetryPause::after(run));
        }
        queue.reset();
        clock.advance(c.restartAfter);
        queue = makeQueue();
        ASSERT_TRUE(runUntilDone(job));
        EXPECT_EQ(tries(), c.runsBeforeRestart + 1);
        EXPECT_EQ(outcome(job).status, "failed");
        EXPECT_EQ(outcome(job).errorMessage, c.reason);
    }
}

TEST_F(TranscriptionQueueTest, ATriggerThatRejectsARowLeavesNothingOfItsPass)
{
    ASSERT_TRUE(database.execute("CREATE TRIGGER refuse BEFORE INSERT ON transcript WHEN NEW.text = 'how are you' "
                                 "BEGIN SELECT RAISE(ABORT, 'row refused'); END"));
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    const std::int64_t recording = insertRecording("imported", root.path() / "a.m4a");
    const std::int64_t job = queue->enqueueJob(recording);
    ASSERT_TRUE(runUntilDone(job));
    EXPECT_EQ(outcome(job).status, "failed");
    EXPECT_EQ(outcome(job).errorMessage, "Failed to store transcript: row refused");
    EXPECT_TRUE(rows(recording).empty());
}

// Another program holds the store write-locked as a job stores its rows:
// the job is said neither completed nor failed and keeps no row; it waits,
// and once the lock is gone it completes with its rows.
TEST_F(TranscriptionQueueTest, AStoreLockedByAnotherProgramHoldsTheJobBackUntilItIsReleased)
{
    ConsoleCapture console;
    sqlite3_busy_timeout(DatabaseTestAccess::connection(database), 50);
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    const std::int64_t recording = insertRecording("imported", root.path() / "a.m4a");
    const std::int64_t job = queue->enqueueJob(recording);
    int finished = 0;
    QObject::connect(queue.get(), &TranscriptionQueue::jobFinished, [&] { ++finished; });
    engine.hold = true;
    queue->start();
    ASSERT_TRUE(waitUntil([&] { return !engine.held.empty(); }, 20s));
    auto lock = std::make_unique<StoreWriteLock>(root.path() / "db.sqlite");
    ASSERT_TRUE(lock->isHeld());
    engine.hold = false;
    engine.release();
    const std::string id = std::to_string(job);
    ASSERT_TRUE(waitUntil([&] { return !console.linesStartingWith("TranscriptionQueue: Job " + id + " could not be marked pending now: ").empty(); },
                          20s))
        << testing::PrintToString(console.lines());
    EXPECT_EQ(console.linesStartingWith("TranscriptionQueue: Job " + id + " cannot run now: Failed to store transcript: database is locked; "
                                        "it is tried again in 10 s")
                  .size(),
              1u)
        << testing::PrintToString(console.lines());
    EXPECT_TRUE(console.linesStartingWith("TranscriptionQueue: Job " + id + " completed").empty());
    EXPECT_TRUE(console.linesStartingWith("TranscriptionQueue: Job " + id + " failed").empty());
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(status(job), "running");
    EXPECT_TRUE(rows(recording).empty());

    lock.reset();
    clock.advance(RetryPause::first);
    ASSERT_TRUE(waitUntil([&] { return status(job) == "completed" && !queue->isProcessing(); }, 20s)) << status(job);
    EXPECT_EQ(rows(recording), micAsSpeaker);
    EXPECT_EQ(console.linesStartingWith("TranscriptionQueue: Job " + id + " completed").size(), 1u);
    EXPECT_EQ(finished, 1);
}

// A row that refuses a job's completion for what it holds: the job is never
// said completed; the write is tried its bounded few times, and the row is
// left for the next start, which takes the job as cut short.
TEST_F(TranscriptionQueueTest, AJobWhoseRowRefusesItsCompletionIsNeverSaidCompleted)
{
    ConsoleCapture console;
    ASSERT_TRUE(database.execute("CREATE TRIGGER refuseEnd BEFORE UPDATE OF status ON transcriptionJob WHEN NEW.status = "
                                 "'completed' BEGIN SELECT RAISE(ABORT, 'end refused'); END"));
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    const std::int64_t job = queue->enqueueJob(insertRecording("imported", root.path() / "a.m4a"));
    int finished = 0;
    QObject::connect(queue.get(), &TranscriptionQueue::jobFinished, [&] { ++finished; });
    queue->start();
    const std::string id = std::to_string(job);
    const std::string givenUp = "TranscriptionQueue: Job " + id + " could not be marked completed: end refused; its row stays as it was";
    ASSERT_TRUE(waitUntil(
        [&] {
            clock.advance(RetryPause::longest);
            return !console.linesStartingWith(givenUp).empty() && !queue->isProcessing();
        },
        20s))
        << testing::PrintToString(console.lines());
    EXPECT_EQ(console.linesStartingWith("TranscriptionQueue: Job " + id + " could not be marked completed now: end refused").size(),
              std::size_t(TranscriptionQueue::maximumAttemptsWithoutCause - 1));
    EXPECT_TRUE(console.linesStartingWith("TranscriptionQueue: Job " + id + " completed").empty());
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(status(job), "running");
}

TEST_F(TranscriptionQueueTest, ANewTranscriptReplacesTheOldOneAndAFailedJobKeepsIt)
{
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    const std::int64_t recording = insertRecording("imported", root.path() / "a.m4a");
    Statement old(database, "INSERT INTO transcript (audioSegmentId, startOffset, endOffset, text, speaker) "
                            "VALUES (?, 0, 1, 'old words', 'Speaker')");
    old.bind(1, recording);
    const std::int64_t oldRow = old.insert();
    const std::int64_t attendee = database.insertAttendee("Ann", AttendeeRole::contact);
    database.attributeTranscript(oldRow, attendee);

    // A failed job: the old transcript stays whole.
    engine.loadFailure = TranscriptionEngineError::modelNotLoaded();
    ASSERT_TRUE(runUntilDone(queue->enqueueJob(recording)));
    EXPECT_EQ(rows(recording), (std::vector<Row>{{"old words", "Speaker"}}));

    engine.loadFailure.reset();
    ASSERT_TRUE(runUntilDone(queue->enqueueJob(recording)));
    EXPECT_EQ(rows(recording), micAsSpeaker);
    Statement attributions(database, "SELECT COUNT(*) FROM superSpeakerAttribution");
    ASSERT_TRUE(attributions.next());
    EXPECT_EQ(attributions.columnInt(0), 0);
}

TEST_F(TranscriptionQueueTest, StoppingDuringAJobReturnsAndTheJobRunsAgainAtTheNextStart)
{
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    engine.hold = true;
    const std::int64_t job = queue->enqueueJob(insertRecording("imported", root.path() / "a.m4a"));
    queue->start();
    ASSERT_TRUE(waitUntil([&] { return !engine.held.empty(); }, 10s));
    int finished = 0;
    QObject::connect(queue.get(), &TranscriptionQueue::jobFinished, [&] { ++finished; });
    queue->stop();
    EXPECT_EQ(status(job), "pending");
    EXPECT_EQ(finished, 0) << "a job put back has not finished";
    EXPECT_TRUE(privateFolderEmpty());

    engine.held.clear();
    engine.hold = false;
    queue = makeQueue();
    ASSERT_TRUE(runUntilDone(job));
    EXPECT_EQ(status(job), "completed");
}

// A running job cut short for its recording's deletion says so: cancelled, not
// a failure of the queue; one whose recording stays is failed with the reason
// rather than started again under the deletion.
TEST_F(TranscriptionQueueTest, AJobCancelledForItsRecordingsDeletionSaysSo)
{
    for (const bool deleted : {true, false}) {
        SCOPED_TRACE(deleted ? "deleted" : "deletion not yet done");
        sealTrack(root.path() / "a.m4a", 1.0, micSegments);
        engine.held.clear();
        engine.hold = true;
        queue = makeQueue();
        const std::int64_t recording = insertRecording("imported", root.path() / "a.m4a");
        const std::int64_t job = queue->enqueueJob(recording);
        queue->start();
        ASSERT_TRUE(waitUntil([&] { return !engine.held.empty(); }, 10s));
        ConsoleCapture console;
        queue->cancelJobsOf(recording);
        if (deleted)
            database.deleteAudioSegment(recording);
        const std::string line = "TranscriptionQueue: Job " + std::to_string(job) + " cancelled: its recording " +
                                 (deleted ? "was deleted" : "is being deleted");
        ASSERT_TRUE(waitUntil([&] { return console.contains(line); }, 10s));
        EXPECT_TRUE(console.linesStartingWith("TranscriptionQueue: Job " + std::to_string(job) + " failed").empty());
        if (!deleted) {
            EXPECT_EQ(status(job), "failed");
        }
        queue->stop();
    }
}

// A recording deleted once its job is taken is never opened again, whenever the
// deletion comes: while the job's model loads, with the job cancelled first or
// by a cancel that came before the job was taken; or while it is transcribed,
// with the cancel that follows a committed deletion (which leaves a job whose
// recording stays alone).
TEST_F(TranscriptionQueueTest, ARecordingDeletedAfterItsJobWasTakenIsNeverOpenedAgain)
{
    enum class Cancel { beforeDeletion, beforeTheJobWasTaken, afterDeletion };
    const struct
    {
        const char *name;
        bool whileModelLoads;
        Cancel cancel;
    } cases[] = {
        {"model loading, cancelled first", true, Cancel::beforeDeletion},
        {"model loading, cancelled before the job was taken", true, Cancel::beforeTheJobWasTaken},
        {"transcribing, cancelled after the deletion", false, Cancel::afterDeletion},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sealTrack(root.path() / "a.m4a", 1.0, micSegments);
        engine.transcribed.clear();
        engine.held.clear();
        engine.heldLoads.clear();
        engine.holdLoads = c.whileModelLoads;
        engine.hold = !c.whileModelLoads;
        queue = makeQueue();
        const std::int64_t recording = insertRecording("imported", root.path() / "a.m4a");
        const std::int64_t job = queue->enqueueJob(recording);
        if (c.cancel == Cancel::beforeTheJobWasTaken)
            queue->cancelJobsOf(std::nullopt);
        queue->start();
        ASSERT_TRUE(waitUntil([&] { return !(c.whileModelLoads ? engine.heldLoads : engine.held).empty(); }, 10s));
        ASSERT_EQ(status(job), "running");
        const std::size_t transcribedBefore = engine.transcribed.size();

        ConsoleCapture console;
        if (c.cancel == Cancel::afterDeletion)
            queue->cancelJobOfDeletedRecording(); // its recording is still there
        if (c.cancel == Cancel::beforeDeletion)
            queue->cancelJobsOf(recording);
        ASSERT_FALSE(database.deleteAudioSegment(recording));
        if (c.cancel == Cancel::afterDeletion)
            queue->cancelJobOfDeletedRecording();
        for (auto &answer : std::exchange(engine.heldLoads, {}))
            answer();

        const std::string jobLine = "TranscriptionQueue: Job " + std::to_string(job);
        ASSERT_TRUE(waitUntil([&] { return console.contains(jobLine + " cancelled: its recording was deleted"); }, 10s))
            << ::testing::PrintToString(console.lines());
        EXPECT_EQ(console.linesStartingWith(jobLine + " stopped").size(),
                  c.cancel == Cancel::beforeTheJobWasTaken ? 0u : 1u);
        EXPECT_TRUE(waitUntil([&] { return !queue->isProcessing(); }, 10s));
        EXPECT_EQ(engine.transcribed.size(), transcribedBefore) << "the deleted recording was transcribed";
        EXPECT_TRUE(console.linesStartingWith(jobLine + " failed").empty());
        EXPECT_TRUE(console.linesStartingWith(jobLine + " completed").empty());
        queue->stop();
    }
}

// A deletion holds the queue while it runs: the job taken stays as it is, and
// when the hold ends it is cancelled only if its recording went. A deletion the
// store refuses (a trigger here, as a full disk would) leaves the job running,
// and it ends with its transcript as if nothing had happened.
TEST_F(TranscriptionQueueTest, AJobHeldForADeletionIsCancelledOnlyOnceItsRecordingIsGone)
{
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "committed");
        sealTrack(root.path() / "a.m4a", 1.0, micSegments);
        engine.held.clear();
        engine.hold = true;
        queue = makeQueue();
        const std::int64_t recording = insertRecording("imported", root.path() / "a.m4a");
        const std::int64_t job = queue->enqueueJob(recording);
        queue->start();
        ASSERT_TRUE(waitUntil([&] { return !engine.held.empty(); }, 10s));
        ConsoleCapture console;

        TranscriptionQueue::JobHold hold = queue->holdJobs();
        engine.hold = false;
        engine.release(); // answered while held: the run takes it only once released
        if (refused) {
            ASSERT_TRUE(database.execute(
                "CREATE TRIGGER refuse BEFORE DELETE ON audioSegment BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
        }
        EXPECT_EQ(database.deleteAudioSegment(recording).has_value(), refused);
        EXPECT_EQ(status(job), refused ? "running" : "<none>");
        EXPECT_TRUE(database.getTranscripts(recording).empty());
        hold.reset();

        const std::string jobLine = "TranscriptionQueue: Job " + std::to_string(job);
        if (refused) {
            ASSERT_TRUE(runUntilDone(job));
            EXPECT_EQ(status(job), "completed");
            EXPECT_FALSE(database.getTranscripts(recording).empty());
            EXPECT_TRUE(console.linesStartingWith(jobLine + " stopped").empty());
            EXPECT_TRUE(console.linesStartingWith(jobLine + " cancelled").empty());
            ASSERT_TRUE(database.execute("DROP TRIGGER refuse"));
        } else {
            ASSERT_TRUE(waitUntil([&] { return console.contains(jobLine + " cancelled: its recording was deleted"); },
                                  10s))
                << ::testing::PrintToString(console.lines());
            EXPECT_TRUE(console.linesStartingWith(jobLine + " completed").empty());
        }
        EXPECT_TRUE(console.linesStartingWith(jobLine + " failed").empty());
        EXPECT_TRUE(waitUntil([&] { return !queue->isProcessing(); }, 10s));
        queue->stop();
    }
}

// While a deletion holds the queue nothing moves, even with the main thread
// free to answer: a pending job is not taken, and the job taken does not take
// the answer that came meanwhile, so nothing of it is stored. A deletion that
// fails then leaves the job as it was: once the hold goes it runs on and ends
// with its transcript.
TEST_F(TranscriptionQueueTest, WhileADeletionHoldsTheQueueNoJobMovesAndAFailedDeletionLeavesItAsItWas)
{
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "taken" : "pending");
        sealTrack(root.path() / "a.m4a", 1.0, micSegments);
        engine.held.clear();
        engine.hold = taken;
        queue = makeQueue();
        const std::int64_t recording = insertRecording("imported", root.path() / "a.m4a");
        std::int64_t job = 0;
        TranscriptionQueue::JobHold hold;
        if (taken) {
            job = queue->enqueueJob(recording);
            queue->start();
            ASSERT_TRUE(waitUntil([&] { return !engine.held.empty(); }, 10s));
            hold = queue->holdJobs();
            engine.hold = false;
            engine.release();
        } else {
            queue->start();
            hold = queue->holdJobs();
            job = queue->enqueueJob(recording);
        }
        const std::size_t loads = engine.loadedModels.size();
        ASSERT_TRUE(database.execute(
            "CREATE TRIGGER refuse BEFORE DELETE ON audioSegment BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
        EXPECT_TRUE(database.deleteAudioSegment(recording).has_value());

        const std::string held = taken ? "running" : "pending";
        EXPECT_FALSE(waitUntil(
            [&] {
                return status(job) != held || engine.loadedModels.size() != loads ||
                       !database.getTranscripts(recording).empty();
            },
            500ms))
            << "the job moved while held: " << status(job);
        EXPECT_EQ(queue->isProcessing(), taken);

        hold.reset();
        ASSERT_TRUE(runUntilDone(job));
        EXPECT_EQ(status(job), "completed");
        EXPECT_EQ(rows(recording), micAsSpeaker);
        ASSERT_TRUE(database.execute("DROP TRIGGER refuse"));
        queue->stop();
    }
}

// A job that ends the process whenever it runs must not run at every launch:
// each interruption counts, and the third one fails the job for good.
TEST_F(TranscriptionQueueTest, AJobInterruptedThreeTimesFailsAndKeepsItsRecording)
{
    sealTrack(root.path() / "a.m4a", 1.0, micSegments);
    engine.hold = true;
    const std::int64_t recording = insertRecording("imported", root.path() / "a.m4a");
    const std::int64_t job = queue->enqueueJob(recording);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        engine.held.clear();
        queue->start();
        ASSERT_TRUE(waitUntil([&] { return !engine.held.empty(); }, 10s));
        // A quit puts the job back to "pending"; a killed process leaves it "running".
        queue->stop();
        ASSERT_TRUE(database.execute("UPDATE transcriptionJob SET status = 'running' WHERE id = " + std::to_string(job)));
        queue = makeQueue();
    }
    engine.held.clear();
    queue->start();
    EXPECT_FALSE(waitUntil([&] { return !engine.held.empty(); }, 300ms)) << "the job ran a fourth time";
    EXPECT_EQ(engine.transcribed.size(), 3u);
    EXPECT_EQ(outcome(job).status, "failed");
    EXPECT_EQ(outcome(job).retryCount, 3);
    EXPECT_NE(outcome(job).errorMessage.find("not tried again"), std::string::npos) << outcome(job).errorMessage;
    EXPECT_TRUE(database.getAudioSegment(recording));
    EXPECT_TRUE(fs::exists(root.path() / "a.m4a.enc"));
}

class NextPendingJobTest : public TranscriptionQueueTest
{
};

TEST_F(NextPendingJobTest, TakesTheOldestPendingJobWhoseRecordingExists)
{
    const std::int64_t gone = insertRecording("imported", root.path() / "gone.m4a");
    const std::int64_t kept = insertRecording("imported", root.path() / "kept.m4a");
    database.insertTranscriptionJob(gone);
    const std::int64_t second = database.insertTranscriptionJob(kept, std::string(model), std::string("you"));
    EXPECT_TRUE(database.execute("DELETE FROM audioSegment WHERE id = " + std::to_string(gone)));
    const std::vector<TranscriptionJobRecord> pending = database.getPendingJobs().value_or(std::vector<TranscriptionJobRecord>{});
    ASSERT_FALSE(pending.empty());
    const TranscriptionJobRecord &next = pending.front();
    EXPECT_EQ(next.id, second);
    EXPECT_EQ(next.audioPath, (root.path() / "kept.m4a").string());
    EXPECT_EQ(next.modelId, std::optional<std::string>(model));
    EXPECT_EQ(next.speakerMode, std::optional<std::string>("you"));
    EXPECT_FALSE(database.updateJobStatus(second, "running"));
    const std::optional<std::vector<TranscriptionJobRecord>> none = database.getPendingJobs();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(database.requeueRunningTranscriptionJobs(3, [](const auto &) { return std::string("interrupted"); }).requeued, 1);
    const std::optional<std::vector<TranscriptionJobRecord>> again = database.getPendingJobs();
    ASSERT_TRUE(again && !again->empty());
    EXPECT_EQ(again->front().id, second);
}

} // namespace
