// Transcription with a model trained to say a few known sentences (the
// TrainedSpeechModel fixture, tests/Support/trained_speech_model.py): its
// real output goes through the timestamp rules, the fallback and the seeker,
// and the rows the application stores must be the sentences at their times.
#include "../ProgramRunSupport.h"
#include "../SpeechModelTestSupport.h"

#include "OCR/ModelManager.h"
#include "OCR/OrvaneEngine.h"
#include "OCR/WhisperModel.h"
#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/Orvane.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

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
                 << ": configure with -DLUMORA_TRAIN_SPEECH_MODEL=ON (needs python3-torch: scripts/convert-speech-model --setup)"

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
std::vector<AppTranscriptionSegment> rowsOf(Orvane &engine, const std::vector<float> &samples, double *fallbacks = nullptr)
{
    const TranscriptionResults results = engine.transcribe(samples, std::nullopt, nullptr, nullptr);
    if (fallbacks) {
        *fallbacks = 0;
        for (const auto &result : results)
            *fallbacks += result ? result->timings().totalDecodingFallbacks : 0;
    }
    return OrvaneEngine::convertResults(results).segments;
}

std::unique_ptr<Orvane> loadEngine()
{
    OrvaneConfig config;
    config.modelFolder = (fixtureFolder() / "model").string();
    config.tokenizerFolder = fixtureFolder() / "model";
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
    expectSentences(rowsOf(*engine, track(75, all, placed)), all, placed);
}

TEST(TrainedSpeechModel, ASilentTrackGivesNoRowsAndIsDecodedOnce)
{
    REQUIRE_TRAINED_MODEL();
    const auto engine = loadEngine();
    double fallbacks = -1;
    const auto rows = rowsOf(*engine, track(95, {}, {}), &fallbacks);
    EXPECT_TRUE(rows.empty()) << describe(rows);
    EXPECT_EQ(fallbacks, 0);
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
    const fs::path &dataRoot = home.dataRoot;
    fs::copy(fixtureFolder() / "model", ModelManager::modelsDirectory(dataRoot) / WhisperModel::defaultModelId(),
             fs::copy_options::recursive);

    // The imported file: two sentences coded as AAC in an MP4 file, sealed.
    const std::vector<Sentence> all = sentences();
    const std::vector<Placed> placed{{2, 1.0}, {0, 6.5}};
    const std::vector<float> samples = track(12, all, placed);
    const fs::path raw = home.home.path() / "import.f32";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char *>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    const fs::path coded = home.home.path() / "import.m4a";
    ASSERT_EQ(QProcess::execute("ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "f32le", "-ar", "16000", "-ac", "1", "-i",
                                           QString::fromStdString(raw.string()), "-ar", "48000", "-c:a", "aac", "-b:a", "96k",
                                           QString::fromStdString(coded.string())}),
              0);
    std::int64_t recording = 0;
    const std::int64_t job = addSealedImport(dataRoot, coded, 12.0, recording);
    ASSERT_GT(job, 0);

    const auto [ended, output] = runUntilJobEnds(home, job, std::chrono::seconds(180));
    ASSERT_TRUE(ended) << output.toStdString();
    EncryptionKeyManager keys(dataRoot);
    Database database(dataRoot / "db.sqlite", keys);
    EXPECT_EQ(jobStatus(database, job), "completed") << output.toStdString();
    std::vector<TranscriptRecord> records = database.getTranscripts(recording);
    std::sort(records.begin(), records.end(), [](const TranscriptRecord &a, const TranscriptRecord &b) { return a.startOffset < b.startOffset; });
    std::vector<AppTranscriptionSegment> rows;
    for (const TranscriptRecord &record : records)
        rows.push_back({record.text, record.startOffset, record.endOffset, record.confidence});
    expectSentences(rows, all, placed);
}
