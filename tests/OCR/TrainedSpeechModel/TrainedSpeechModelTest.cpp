// Transcription with a model trained to say a few known sentences (the
// TrainedSpeechModel fixture, tests/Support/trained_speech_model.py): its
// real output goes through the timestamp rules, the fallback and the seeker,
// and the rows the application stores must be the sentences at their times.
#include "../ProgramRunSupport.h"
#include "../SpeechModelTestSupport.h"

#include "Capture/MeetingAudioCaptureManager.h"
#include "OCR/ModelManager.h"
#include "OCR/OrvaneEngine.h"
#include "OCR/TranscriptionQueue.h"
#include "OCR/WhisperModel.h"
#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/Orvane.h"
#include "Orvane/Utilities/Logging.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Support/PaplayPlayer.h"
#include "Support/PulseAudioServer.h"
#include "Support/SealedTrack.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <cmath>
#include <fstream>
#include <mutex>

using namespace ProgramRunSupport;

namespace {

constexpr double sampleRate = 16000;

fs::path fixtureFolder()
{
    const char *folder = std::getenv("LUMORA_TRAINED_SPEECH_MODEL");
    return folder && *folder ? fs::path(folder) : fs::path(TRAINED_SPEECH_MODEL_DIR);
}

#define REQUIRE_TRAINED_MODEL()                                                                                               \
    if (!fs::exists(fixtureFolder() / "model/config.json"))                                                                   \
    GTEST_SKIP() << "no trained speech model at " << fixtureFolder()                                                          \
                 << ": the TrainedSpeechModel fixture makes it when LUMORA_TRAIN_SPEECH_MODEL is on (the default) and "       \
                 << "python3-torch is installed (scripts/convert-speech-model --setup)"

// A sentence the model was trained on, as espeak-ng speaks it.
struct Sentence
{
    std::string text;
    std::vector<float> samples;
    double voiceStart = 0; // seconds into `samples`
    double voiceEnd = 0;
};

std::vector<Sentence> sentences()
{
    std::vector<Sentence> all;
    for (const auto &entry : nlohmann::json::parse(std::ifstream(fixtureFolder() / "sentences.json"))) {
        Sentence sentence;
        sentence.text = entry.at("text").get<std::string>();
        sentence.samples = AudioProcessor::loadAudioAsFloatArray((fixtureFolder() / entry.at("file").get<std::string>()).string());
        sentence.voiceStart = entry.at("voiceStart").get<double>();
        sentence.voiceEnd = entry.at("voiceEnd").get<double>();
        all.push_back(std::move(sentence));
    }
    return all;
}

// Where a sentence lies in a track, and when its voice starts and ends there.
struct Placed
{
    std::size_t sentence = 0;
    double at = 0;
};

// `seconds` of faint noise with the sentences placed in it.
std::vector<float> track(double seconds, const std::vector<Sentence> &all, const std::vector<Placed> &placed)
{
    std::vector<float> samples(std::size_t(seconds * sampleRate));
    std::uint32_t state = 52;
    for (float &sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = 0.0005f * (float(state >> 8) / float(1u << 24) - 0.5f);
    }
    for (const Placed &place : placed) {
        const std::vector<float> &voice = all[place.sentence].samples;
        const auto from = std::size_t(place.at * sampleRate);
        for (std::size_t i = 0; i < voice.size() && from + i < samples.size(); ++i)
            samples[from + i] += voice[i];
    }
    return samples;
}

// The rows the application stores for the track: the engine's result as its
// adapter converts it.
std::vector<AppTranscriptionSegment> rowsOf(Orvane &engine, const std::vector<float> &samples)
{
    return OrvaneEngine::convertResults(engine.transcribe(samples, std::nullopt, nullptr, nullptr)).segments;
}

// The engine's lines that say a window is decoded again at a higher
// temperature ("Fallback #n (reason)"), one per decoding after a window's
// first, while it lives.
class FallbackLines
{
public:
    FallbackLines()
    {
        Logging::shared().setLogLevel(Logging::LogLevel::info);
        Logging::shared().setLoggingCallback([this](const std::string &line) {
            if (line.find("Fallback #") == std::string::npos)
                return;
            const std::lock_guard<std::mutex> hold(m_lock);
            m_lines.push_back(line);
        });
    }
    ~FallbackLines()
    {
        Logging::shared().setLoggingCallback(nullptr);
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }
    FallbackLines(const FallbackLines &) = delete;
    FallbackLines &operator=(const FallbackLines &) = delete;
    std::vector<std::string> lines() const
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        return m_lines;
    }

private:
    mutable std::mutex m_lock; // guards m_lines
    std::vector<std::string> m_lines;
};

std::unique_ptr<Orvane> loadEngine()
{
    OrvaneConfig config;
    config.modelFolder = ModelFolder::open(fixtureFolder() / "model");
    config.verbose = false;
    config.logLevel = Logging::LogLevel::error;
    return Orvane::create(config);
}

std::string describe(const std::vector<AppTranscriptionSegment> &rows)
{
    std::string text;
    for (const auto &row : rows)
        text += "[" + std::to_string(row.startTime) + " - " + std::to_string(row.endTime) + "] " + row.text + "\n";
    return text;
}

// Each placed sentence is one row with its words, starting and ending within
// half a second of its voice; nothing else is said.
void expectSentences(const std::vector<AppTranscriptionSegment> &rows, const std::vector<Sentence> &all,
                     const std::vector<Placed> &placed)
{
    ASSERT_EQ(rows.size(), placed.size()) << describe(rows);
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const Sentence &sentence = all[placed[i].sentence];
        EXPECT_EQ(rows[i].text, sentence.text) << describe(rows);
        EXPECT_NEAR(rows[i].startTime, placed[i].at + sentence.voiceStart, 0.5) << describe(rows);
        EXPECT_NEAR(rows[i].endTime, placed[i].at + sentence.voiceEnd, 0.5) << describe(rows);
    }
}

// `samples` (16 kHz mono) written as a file FFmpeg codes with `codec` at 48 kHz.
void writeAudio(const std::vector<float> &samples, const fs::path &file, const QString &codec)
{
    const fs::path raw = file.string() + ".f32";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char *>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    ASSERT_EQ(QProcess::execute("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "f32le", "-ar", "16000", "-ac", "1", "-i",
                                           QString::fromStdString(raw.string()), "-ar", "48000", "-c:a", codec,
                                           QString::fromStdString(file.string())}),
              0);
}

// The model installed as the default catalogue model of a program's data root.
void installModel(const fs::path &dataRoot)
{
    const fs::path models = ModelManager::modelsDirectory(dataRoot);
    fs::create_directories(models);
    fs::copy(fixtureFolder() / "model", models / WhisperModel::defaultModelId(), fs::copy_options::recursive);
}

// Runs the program until `job` ends; the rows it stored for `recording`, in time order.
std::vector<AppTranscriptionSegment> transcribedRows(const ProgramHome &home, std::int64_t job, std::int64_t recording)
{
    const auto [ended, output] = runUntilJobEnds(home, job, std::chrono::seconds(180));
    EXPECT_TRUE(ended) << output.toStdString();
    EncryptionKeyManager keys(home.dataRoot);
    Database database(home.dataRoot / "db.sqlite", keys);
    EXPECT_EQ(jobStatus(database, job), "completed") << output.toStdString();
    std::vector<TranscriptRecord> records = database.getTranscripts(recording);
    std::sort(records.begin(), records.end(), [](const TranscriptRecord &a, const TranscriptRecord &b) { return a.startOffset < b.startOffset; });
    std::vector<AppTranscriptionSegment> rows;
    for (const TranscriptRecord &record : records)
        rows.push_back({record.text, record.startOffset, record.endOffset, record.confidence});
    return rows;
}

void runEvents(std::chrono::milliseconds duration)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Where the voice is in a track decoded at 48 kHz: the first and last 10-ms
// frame above 2% of the track's peak, in seconds.
std::pair<double, double> voicedSpan(const std::vector<float> &samples)
{
    constexpr std::size_t frame = 480;
    std::vector<float> peaks(samples.size() / frame);
    for (std::size_t i = 0; i < peaks.size(); ++i)
        for (std::size_t j = 0; j < frame; ++j)
            peaks[i] = std::max(peaks[i], std::fabs(samples[i * frame + j]));
    const float loudest = peaks.empty() ? 0.0f : *std::max_element(peaks.begin(), peaks.end());
    const auto loud = [&](float peak) { return peak > 0.02f * loudest; };
    const auto first = std::find_if(peaks.begin(), peaks.end(), loud);
    const auto last = std::find_if(peaks.rbegin(), peaks.rend(), loud);
    if (first == peaks.end())
        return {0, 0};
    return {double(first - peaks.begin()) * 0.01, double(peaks.rend() - last) * 0.01};
}

} // namespace

// Sentences in two windows come back once each, as their words, at their
// times; silence between and after them says nothing and is decoded once.
TEST(TrainedSpeechModel, SpokenSentencesComeBackAsTheirWordsAtTheirTimes)
{
    REQUIRE_TRAINED_MODEL();
    const std::vector<Sentence> all = sentences();
    const auto engine = loadEngine();
    ASSERT_EQ(engine->modelState(), ModelState::loaded);
    const std::vector<Placed> placed{{0, 2.0}, {1, 9.5}, {2, 41.0}};
    const FallbackLines fallbacks;
    expectSentences(rowsOf(*engine, track(75, all, placed)), all, placed);
    EXPECT_EQ(fallbacks.lines(), std::vector<std::string>{});
}

namespace {

// The BLAS library's pool size in this process, read from the library that the
// model runtime brought; none when that is not OpenBLAS.
std::optional<int> blasPoolSize()
{
    void *library = ::dlopen("libblas.so.3", RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return std::nullopt;
    using GetThreads = int (*)();
    const auto get = reinterpret_cast<GetThreads>(::dlsym(library, "openblas_get_num_threads"));
    const std::optional<int> size = get ? std::optional<int>(get()) : std::nullopt;
    ::dlclose(library);
    return size;
}

} // namespace

// What a transcription answers depends on the model and the audio alone: the
// same window decoded with the BLAS pool at one thread and at four gives the
// same segments, to every token, time and log probability. The window is
// decoded again at higher temperatures, since the options ask more of its first
// token than this small model's surest, so the sampling of a fallback counts
// too. Each count runs in a process of its own, since the library reads it
// once, when it loads.
TEST(TrainedSpeechModel, TheSameWindowGivesTheSameTokensWhateverTheBlasPoolSize)
{
    REQUIRE_TRAINED_MODEL();
    const std::vector<Sentence> all = sentences();
    const std::vector<float> window = track(30, all, {{1, 1.5}, {2, 12.0}});
    std::vector<std::string> decoded;
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        // A name both processes know: the one started for the count runs this
        // case again from its start, with folders of its own.
        const fs::path answer = besideTestProgram("blas-pool-" + std::to_string(threads) + ".json");
        fs::remove(answer);
        const ScopedEnvironment pool("OPENBLAS_NUM_THREADS", std::to_string(threads));
        runInOwnProcess([&] {
            const auto engine = loadEngine();
            ASSERT_EQ(engine->modelState(), ModelState::loaded);
            DecodingOptions options;
            options.firstTokenLogProbThreshold = -0.001f;
            const FallbackLines fallbacks;
            nlohmann::json segments = nlohmann::json::array();
            for (const auto &result : engine->transcribe(window, options, nullptr, nullptr)) {
                if (result)
                    segments.push_back(result->segments());
            }
            // The sampling of a fallback is part of what is compared.
            EXPECT_FALSE(fallbacks.lines().empty()) << "the window was decoded once: it no longer shows a fallback";
            if (const std::optional<int> size = blasPoolSize()) {
                EXPECT_EQ(*size, threads);
            }
            std::ofstream(answer) << segments.dump();
        });
        {
            std::ifstream stream(answer);
            decoded.emplace_back(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
        }
        fs::remove(answer);
    }
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_NE(decoded[0].find("\"tokens\""), std::string::npos) << decoded[0];
    EXPECT_EQ(decoded[0], decoded[1]);
}

TEST(TrainedSpeechModel, ASilentTrackGivesNoRowsAndIsDecodedOnce)
{
    REQUIRE_TRAINED_MODEL();
    const auto engine = loadEngine();
    const FallbackLines fallbacks;
    const auto rows = rowsOf(*engine, track(95, {}, {}));
    EXPECT_TRUE(rows.empty()) << describe(rows);
    EXPECT_EQ(fallbacks.lines(), std::vector<std::string>{});
}

// The built program transcribes an imported recording in the workspace with
// the trained model installed as the default catalogue model.
TEST(TrainedSpeechModel, TheProgramTranscribesAnImportedRecording)
{
    REQUIRE_TRAINED_MODEL();
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    TestApplication app;
    ProgramHome home;
    installModel(home.dataRoot);

    // The imported file: two sentences coded as AAC in an MP4 file, sealed.
    const std::vector<Sentence> all = sentences();
    const std::vector<Placed> placed{{2, 1.0}, {0, 6.5}};
    const fs::path coded = home.home.path() / "import.m4a";
    writeAudio(track(12, all, placed), coded, "aac");
    std::int64_t recording = 0;
    const std::int64_t job = addSealedImport(home.dataRoot, coded, 12.0, recording);
    ASSERT_GT(job, 0);
    expectSentences(transcribedRows(home, job, recording), all, placed);
}

// A sentence played into the microphone while a meeting is recorded goes
// through the recorder (AAC at the server's rate, sealed) and the queue the recorder
// fills, and comes back as its words at the time its voice has in the track.
TEST(TrainedSpeechModel, ASentenceSpokenInAMeetingComesBackFromItsRecordedTrack)
{
    REQUIRE_TRAINED_MODEL();
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    TestApplication app;
    PulseAudioServer server;
    if (!server.isRunning())
        GTEST_SKIP() << server.error();
    if (!PaplayPlayer::isInstalled())
        GTEST_SKIP() << "paplay is not installed";
    ProgramHome home;
    installModel(home.dataRoot);
    const std::vector<Sentence> all = sentences();
    const fs::path played = home.home.path() / "spoken.wav";
    writeAudio(track(6, all, {{1, 1.0}}), played, "pcm_s16le");

    std::int64_t recording = -1;
    std::int64_t job = -1;
    std::string audioPath;
    {
        EncryptionKeyManager keys(home.dataRoot);
        FileEncryptor encryptor(keys);
        Database database(home.dataRoot / "db.sqlite", keys);
        TranscriptionQueue queue(database);
        UserDefaults defaults((home.home.path() / "recorder.ini").string());
        defaults.set("audioCaptureSource", "mic");
        MeetingAudioCaptureManager::Options options;
        options.store = [&] { return MeetingAudioCaptureManager::Store{&database, &queue, &encryptor, home.dataRoot / "audio"}; };
        options.defaults = &defaults;
        options.soundServer = server.connectionOptions();
        MeetingAudioCaptureManager recorder(std::move(options));
        recorder.startMeetingRecording("Zoom", "Weekly sync");
        ASSERT_TRUE(recorder.isRecording());
        recording = recorder.currentSegmentId().value_or(-1);
        {
            // The whole sentence is recorded however long the player takes to
            // start and play on a busy machine, where a player ended after a
            // fixed time could cut the voice short.
            PaplayPlayer speaker(played, "mic_sink");
            ASSERT_TRUE(waitUntil([&] { return speaker.hasEnded(); }, timeForLiveProgram(std::chrono::seconds(30))));
            // What the server still holds reaches the recorder.
            runEvents(std::chrono::milliseconds(1000));
        }
        recorder.stopMeetingRecording();
        recorder.waitForSealing();
        runEvents(std::chrono::milliseconds(500));
        Statement jobs(database, "SELECT id FROM transcriptionJob WHERE audioSegmentId = ?");
        jobs.bind(1, recording);
        ASSERT_TRUE(jobs.next()) << "the recorder queued no job";
        job = jobs.columnInt64(0);
        audioPath = database.getAudioSegment(recording)->audioPath;
    }

    // The voice's place in the stored track, which the rows' times refer to.
    EncryptionKeyManager keys(home.dataRoot);
    std::string error;
    const auto stored = SealedTrack::open(audioPath + ".enc", FileEncryptor(keys), &error);
    ASSERT_TRUE(stored) << error;
    const auto [voiceStart, voiceEnd] = voicedSpan(stored->mono);
    ASSERT_GT(voiceEnd, voiceStart) << "the recorded track holds no voice";

    // Where the voice landed decides what the model hears: the player's start
    // delay moves it on a busy machine.
    const std::string landed = "the voice lies at " + std::to_string(voiceStart) + " - " + std::to_string(voiceEnd) +
                               " s in the recorded track, the played file starting " +
                               std::to_string(voiceStart - 1.0 - all[1].voiceStart) + " s into it\n";
    const std::vector<AppTranscriptionSegment> rows = transcribedRows(home, job, recording);
    ASSERT_EQ(rows.size(), 1u) << landed << describe(rows);
    EXPECT_EQ(rows[0].text, all[1].text) << landed << describe(rows);
    EXPECT_NEAR(rows[0].startTime, voiceStart, 0.5) << landed << describe(rows);
    EXPECT_NEAR(rows[0].endTime, voiceEnd, 0.5) << landed << describe(rows);
}
