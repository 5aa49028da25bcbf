#include "Orvane/Core/AudioEncoder.h"
#include "Orvane/Core/FeatureExtractor.h"
#include "Support/MLModelWriter.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"
#include "Orvane/Utilities/Logging.h"
#include "Orvane/Utilities/TaskCancellation.h"
#include "Orvane/Utilities/WhisperError.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <mutex>

namespace {

namespace fs = std::filesystem;

// Records the engine's signpost events while it lives.
class SignpostCapture
{
public:
    SignpostCapture()
    {
        Logging::setSignpostSink([this](const Logging::SignpostEvent &event) {
            std::lock_guard guard(m_lock);
            m_events.push_back(event);
        });
    }
    ~SignpostCapture() { Logging::setSignpostSink(nullptr); }
    // "begin Name" / "end Name" in order.
    std::vector<std::string> events() const
    {
        std::lock_guard guard(m_lock);
        std::vector<std::string> list;
        for (const auto &event : m_events)
            list.push_back((event.kind == Logging::SignpostEvent::Kind::begin ? "begin " : "end ") + event.name);
        return list;
    }

private:
    mutable std::mutex m_lock;
    std::vector<Logging::SignpostEvent> m_events;
};

// A fixture folder with the real front-end sizes: 480000 samples, 80 mel
// bins over 3000 frames, 384 × 1500 embeddings (one projection, no layers).
class AudioStagesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_folder = m_dir.path().toStdString();
        m_size.melBins = 80;
        m_size.melFrames = 3000;
        m_size.encoderWidth = 384;
        m_size.encoderFrames = 1500;
        m_size.encoderLayers = 0;
        OrvaneFixture::writeMelSpectrogram(m_folder / "MelSpectrogram.mlmodelc", m_size);
        OrvaneFixture::writeAudioEncoder(m_folder / "AudioEncoder.mlmodelc", m_size);
    }
    void load()
    {
        m_mel.loadModel(m_folder / "MelSpectrogram.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
        m_encoder.loadModel(m_folder / "AudioEncoder.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    }
    MLMultiArray window(float peak) const
    {
        MLMultiArray samples({m_size.windowSamples}, MLMultiArrayDataType::float32);
        samples.setValue(100, peak); // a short sound padded with silence to the whole window
        return samples;
    }

    QTemporaryDir m_dir;
    fs::path m_folder;
    OrvaneFixtureSize m_size;
    FeatureExtractor m_mel;
    AudioEncoder m_encoder;
};

void expectError(const std::function<void()> &call, WhisperError::Kind kind, const std::string &message)
{
    try {
        call();
        ADD_FAILURE() << "no error; expected " << message;
    } catch (const WhisperError &error) {
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.message(), message);
    }
}

}

TEST_F(AudioStagesTest, SizesComeFromTheModelDeclarations)
{
    load();
    EXPECT_EQ(m_mel.windowSamples(), 480000);
    EXPECT_EQ(m_mel.melCount(), 80);
    EXPECT_EQ(m_encoder.embedSize(), 384);
    EXPECT_EQ(m_encoder.sequenceLength(), 1500);
}

TEST_F(AudioStagesTest, APaddedWindowRunsThroughMelThenEncoder)
{
    load();
    SignpostCapture signposts;
    const auto features = m_mel.logMelSpectrogram(window(0.75f));
    ASSERT_TRUE(features && features->multiArray());
    EXPECT_EQ(features->multiArray()->shape(), (std::vector<std::int64_t>{1, 80, 1, 3000}));
    const auto embeds = m_encoder.encodeFeatures(*features);
    ASSERT_TRUE(embeds && embeds->multiArray());
    const MLMultiArray &array = *embeds->multiArray();
    EXPECT_EQ(array.shape(), (std::vector<std::int64_t>{1, 384, 1, 1500}));
    EXPECT_NEAR(array.value(0), 0.75, 0.01); // the fixture carries the window's peak through both models
    EXPECT_EQ(signposts.events(), (std::vector<std::string>{"begin ExtractAudioFeatures", "end ExtractAudioFeatures",
                                                            "begin EncodeAudio", "end EncodeAudio"}));
}

TEST_F(AudioStagesTest, AValueThatIsNotAnArrayFailsBeforeTheModelCheck)
{
    expectError([&] { m_mel.logMelSpectrogram(AudioProcessorOutputType(std::any(42))); },
                WhisperError::Kind::audioProcessingFailed, "FeatureExtractor input must be MLMultiArray");
    expectError([&] { m_encoder.encodeFeatures(FeatureExtractorOutputType(std::any(std::string("x")))); },
                WhisperError::Kind::audioProcessingFailed, "AudioEncoder input must be MLMultiArray");
}

TEST_F(AudioStagesTest, WithoutModelsNothingIsKnownAndNothingRuns)
{
    EXPECT_EQ(m_mel.windowSamples(), std::nullopt);
    EXPECT_EQ(m_mel.melCount(), std::nullopt);
    EXPECT_EQ(m_encoder.embedSize(), std::nullopt);
    EXPECT_EQ(m_encoder.sequenceLength(), std::nullopt);
    expectError([&] { m_mel.logMelSpectrogram(window(0.5f)); }, WhisperError::Kind::modelsUnavailable, "Models are unavailable");
    expectError([&] { m_encoder.encodeFeatures(FeatureExtractorOutputType(MLMultiArray({1, 80, 1, 3000}, MLMultiArrayDataType::float16))); },
                WhisperError::Kind::modelsUnavailable, "Models are unavailable");
    load();
    m_mel.unloadModel();
    EXPECT_EQ(m_mel.windowSamples(), std::nullopt);
}

TEST_F(AudioStagesTest, ACancelledCallerRunsNoPredictionAndLeavesNoIntervalOpen)
{
    load();
    SignpostCapture signposts;
    std::stop_source stop;
    stop.request_stop();
    const TaskCancellation::Scope scope(stop.get_token());
    const auto before = MLModel::forwardTime();
    EXPECT_THROW(m_mel.logMelSpectrogram(window(0.5f)), CancellationError);
    EXPECT_THROW(m_encoder.encodeFeatures(MLMultiArray({1, 80, 1, 3000}, MLMultiArrayDataType::float16)), CancellationError);
    EXPECT_EQ(MLModel::forwardTime(), before);
    EXPECT_TRUE(signposts.events().empty());
}

TEST_F(AudioStagesTest, APredictionWithoutTheOutputFeatureGivesNothing)
{
    // Models that answer under another name than the stage reads.
    MLModelWriter mel;
    mel.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
               "    return {'spectrogram': inputs['audio'][:10]}\n");
    mel.setDescription(MLModelDescription{{{"audio", {"audio", MLMultiArrayDataType::float32, {480000}}}},
                                          {{"spectrogram", {"spectrogram", MLMultiArrayDataType::float32, {10}}}}});
    mel.saveCompiledModel(m_folder / "Renamed.mlmodelc");
    m_mel.loadModel(m_folder / "Renamed.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    SignpostCapture signposts;
    EXPECT_EQ(m_mel.logMelSpectrogram(window(0.5f)), std::nullopt);
    EXPECT_EQ(m_mel.melCount(), std::nullopt);
    EXPECT_EQ(signposts.events(), (std::vector<std::string>{"begin ExtractAudioFeatures", "end ExtractAudioFeatures"}));

    MLModelWriter encoder;
    encoder.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                   "    return {'embeds': inputs['melspectrogram_features']}\n");
    encoder.setDescription(MLModelDescription{{{"melspectrogram_features", {"melspectrogram_features", MLMultiArrayDataType::float16, {1, 80, 1, 3000}}}},
                                              {{"embeds", {"embeds", MLMultiArrayDataType::float16, {1, 80, 1, 3000}}}}});
    encoder.saveCompiledModel(m_folder / "RenamedEncoder.mlmodelc");
    m_encoder.loadModel(m_folder / "RenamedEncoder.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    EXPECT_EQ(m_encoder.encodeFeatures(MLMultiArray({1, 80, 1, 3000}, MLMultiArrayDataType::float16)), std::nullopt);
}

TEST_F(AudioStagesTest, APredictionErrorPassesUnchangedAndEndsTheInterval)
{
    m_encoder.loadModel(m_folder / "MelSpectrogram.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep); // wants "audio"
    SignpostCapture signposts;
    EXPECT_THROW(m_encoder.encodeFeatures(MLMultiArray({1, 80, 1, 3000}, MLMultiArrayDataType::float16)), MLModelError);
    EXPECT_EQ(signposts.events(), (std::vector<std::string>{"begin EncodeAudio", "end EncodeAudio"}));
}
