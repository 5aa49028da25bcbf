#include "Orvane/Core/AudioEncoderInput.h"
#include "Orvane/Core/AudioEncoderOutput.h"
#include "Orvane/Core/MelSpectrogramInput.h"
#include "Orvane/Core/MelSpectrogramOutput.h"
#include "Orvane/Core/TextDecoderCachePrefillInput.h"
#include "Orvane/Core/TextDecoderCachePrefillOutput.h"
#include "Orvane/Core/TextDecoderInput.h"
#include "Orvane/Core/TextDecoderOutput.h"
#include "Orvane/Core/WhisperMLModel.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Orvane/Utilities/TaskCancellation.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

namespace {

MLMultiArray half(std::vector<std::int64_t> shape, float value = 0.0f)
{
    return MLMultiArrayExtensions::make(shape, MLMultiArrayDataType::float16, Float16(value));
}

MLMultiArray int32(std::vector<std::int64_t> shape, std::int32_t value = 0)
{
    return MLMultiArrayExtensions::make(shape, MLMultiArrayDataType::int32, value);
}

// A tiny model folder written by the fixture in a fresh temporary folder.
class ModelLayerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_folder = m_dir.path().toStdString();
        m_size = OrvaneFixtureSize::tiny();
        OrvaneFixture::writeModelFolder(m_folder, m_size, {{50257, 50363, 11, 22}, {50257, 50363, 33, 44, 50256}});
    }
    std::filesystem::path model(const char *name) const { return m_folder / (std::string(name) + ".mlmodelc"); }

    // The window's samples with the given peak, through the log-mel and encoder models.
    MLMultiArray encode(float peak) const
    {
        MLMultiArray audio({m_size.windowSamples}, MLMultiArrayDataType::float32);
        audio.setValue(1234, peak);
        const auto mel = MLModel::load(model("MelSpectrogram"));
        const MelSpectrogramOutput features(WhisperMLModel::prediction(*mel, MelSpectrogramInput(audio)));
        const auto encoder = MLModel::load(model("AudioEncoder"));
        const AudioEncoderOutput embeds(WhisperMLModel::prediction(*encoder, AudioEncoderInput(features.melspectrogramFeatures())));
        return embeds.encoder_output_embeds();
    }

    QTemporaryDir m_dir;
    std::filesystem::path m_folder;
    OrvaneFixtureSize m_size;
};

}

TEST_F(ModelLayerTest, DeclaredShapesReadBackFromEveryModel)
{
    struct Case { const char *model; const char *feature; bool input; MLMultiArrayDataType type; std::vector<std::int64_t> shape; };
    const Case cases[] = {
        {"MelSpectrogram", "audio", true, MLMultiArrayDataType::float32, {480000}},
        {"MelSpectrogram", "melspectrogram_features", false, MLMultiArrayDataType::float16, {1, 8, 1, 30}},
        {"AudioEncoder", "encoder_output_embeds", false, MLMultiArrayDataType::float16, {1, 8, 1, 10}},
        {"TextDecoder", "key_cache", true, MLMultiArrayDataType::float16, {1, 8, 1, 224}},
        {"TextDecoder", "kv_cache_update_mask", true, MLMultiArrayDataType::int32, {1, 224}},
        {"TextDecoder", "encoder_output_embeds", true, MLMultiArrayDataType::float16, {1, 8, 1, 10}},
        {"TextDecoder", "logits", false, MLMultiArrayDataType::float16, {1, 1, 51864}},
        {"TextDecoder", "alignment_heads_weights", false, MLMultiArrayDataType::float16, {1, 10}},
        {"TextDecoderContextPrefill", "language", true, MLMultiArrayDataType::int32, {1}},
        {"TextDecoderContextPrefill", "key_cache_prefill", false, MLMultiArrayDataType::float16, {1, 8, 1, 3}},
    };
    for (const Case &c : cases) {
        const auto loaded = MLModel::load(model(c.model), {MLComputeUnits::cpuAndGPU, false});
        EXPECT_EQ(loaded->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
        const auto &features = c.input ? loaded->modelDescription().inputDescriptionsByName
                                       : loaded->modelDescription().outputDescriptionsByName;
        ASSERT_TRUE(features.count(c.feature)) << c.model << " " << c.feature;
        EXPECT_EQ(features.at(c.feature).shape, c.shape) << c.feature;
        EXPECT_EQ(features.at(c.feature).dataType, c.type) << c.feature;
    }
    EXPECT_EQ(MLModel::load(model("TextDecoder"))->modelDescription().inputDescriptionsByName.size(), 7u);
}

TEST_F(ModelLayerTest, PrewarmLeavesNoModelAndAFailedLoadKeepsTheLoadedOne)
{
    WhisperMLModel wrapper;
    wrapper.loadModel(model("TextDecoder"), MLComputeUnits::cpuOnly, PrewarmMode::keep);
    ASSERT_EQ(wrapper.modelState(), ModelState::loaded);
    const auto loaded = wrapper.model();

    wrapper.loadModel(model("AudioEncoder"), MLComputeUnits::cpuOnly, PrewarmMode::prewarm);
    EXPECT_EQ(wrapper.model(), nullptr);
    EXPECT_EQ(wrapper.modelState(), ModelState::unloaded);

    wrapper.setModel(loaded);
    std::ofstream(model("AudioEncoder") / "weights.safetensors", std::ios::trunc) << "not a weights file";
    EXPECT_THROW(wrapper.loadModel(model("AudioEncoder"), MLComputeUnits::cpuOnly, PrewarmMode::keep), MLModelError);
    EXPECT_THROW(wrapper.loadModel(m_folder / "Missing.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep), MLModelError);
    EXPECT_EQ(wrapper.model(), loaded);
    wrapper.unloadModel();
    EXPECT_EQ(wrapper.modelState(), ModelState::unloaded);
}

TEST_F(ModelLayerTest, ScriptedDecoderPredictsItsScriptForTheWindowsPeak)
{
    const auto decoder = MLModel::load(model("TextDecoder"));
    struct Case { float peak; std::vector<std::int32_t> expected; };
    const Case cases[] = {
        {0.25f, {50257, 50363, 11, 22, 22, 22}},       // script 0, its last token past its end
        {0.75f, {50257, 50363, 33, 44, 50256, 50256}}, // script 1
    };
    for (const Case &c : cases) {
        const MLMultiArray embeds = encode(c.peak);
        MLMultiArray cacheLength = int32({1});
        const TextDecoderInput input(int32({1}), cacheLength, half({1, 8, 1, 224}), half({1, 8, 1, 224}), int32({1, 224}),
                                     embeds, half({1, 224}));
        for (std::int32_t position = 0; position < static_cast<std::int32_t>(c.expected.size()); ++position) {
            cacheLength.setValue(0, position);
            const TextDecoderOutput output(WhisperMLModel::prediction(*decoder, input));
            const MLMultiArray logits = output.logits();
            ASSERT_EQ(logits.shape(), (std::vector<std::int64_t>{1, 1, 51864}));
            const std::int32_t token = c.expected[position];
            EXPECT_EQ(logits.value(token), 0.0) << "peak " << c.peak << " position " << position;
            EXPECT_EQ(logits.value((token + 1) % 51864), -30.0);
            const MLMultiArray keys = output.key_cache_updates();
            EXPECT_EQ(keys.value(0) * 256 + keys.value(1), token);
            EXPECT_EQ(keys.value(2), position);
            EXPECT_EQ(output.value_cache_updates().value(2), -position);
            const auto alignment = output.alignment_heads_weights();
            ASSERT_TRUE(alignment);
            EXPECT_EQ(alignment->value(position % 10), 1.0);
        }
    }
}

TEST_F(ModelLayerTest, PrefillModelAnswersThroughItsInputClass)
{
    const auto prefill = MLModel::load(model("TextDecoderContextPrefill"));
    const TextDecoderCachePrefillInput input(MLMultiArrayExtensions::from({50359}), MLMultiArrayExtensions::from({50259}));
    const TextDecoderCachePrefillOutput output(WhisperMLModel::prediction(*prefill, input));
    const MLMultiArray keys = output.key_cache_prefill();
    ASSERT_EQ(keys.shape(), (std::vector<std::int64_t>{1, 8, 1, 3}));
    for (std::int64_t position = 0; position < 3; ++position) {
        EXPECT_EQ(keys.value(0 * 3 + position) * 256 + keys.value(1 * 3 + position), 50359);
        EXPECT_EQ(keys.value(2 * 3 + position) * 256 + keys.value(3 * 3 + position), 50259);
    }
    EXPECT_EQ(output.value_cache_prefill().value(3), -(50359 % 256));
}

TEST_F(ModelLayerTest, MissingInputAndCancellationAreErrors)
{
    const auto prefill = MLModel::load(model("TextDecoderContextPrefill"));
    MLDictionaryFeatureProvider onlyTask({{"task", MLFeatureValue(MLMultiArrayExtensions::from({1}))}});
    EXPECT_THROW(prefill->prediction(onlyTask), MLModelError);

    std::stop_source stop;
    stop.request_stop();
    TaskCancellation::Scope scope(stop.get_token());
    const TextDecoderCachePrefillInput input(MLMultiArrayExtensions::from({1}), MLMultiArrayExtensions::from({2}));
    EXPECT_THROW(WhisperMLModel::prediction(*prefill, input), CancellationError);
}

TEST(ModelFeatureProvidersTest, InputsAnswerOnlyTheirExactNames)
{
    MelSpectrogramInput mel(half({4}, 1.0f));
    for (const char *name : {"Audio", "audio ", "logits"})
        EXPECT_FALSE(mel.featureValue(name)) << name;
    mel.setAudio(half({4}, 2.0f));
    EXPECT_EQ(mel.featureValue("audio")->multiArrayValue()->value(0), 2.0);

    const TextDecoderInput decoder(int32({1}), int32({1}), half({1}), half({1}), int32({1}), half({1}), half({1}));
    EXPECT_EQ(decoder.featureNames(), (std::set<std::string>{"input_ids", "cache_length", "key_cache", "value_cache",
                                                             "kv_cache_update_mask", "encoder_output_embeds", "decoder_key_padding_mask"}));
    EXPECT_FALSE(decoder.featureValue("alignment_heads_weights"));
    EXPECT_FALSE(decoder.featureValue("logits"));

    const TextDecoderCachePrefillInput prefill(int32({1}, 50359), int32({1}, 50259));
    EXPECT_EQ(prefill.featureValue("task")->multiArrayValue()->value(0), 50359);
    EXPECT_EQ(prefill.featureValue("language")->multiArrayValue()->value(0), 50259);
}

TEST(ModelFeatureProvidersTest, DecoderOutputDropsTheArgmaxAndToleratesMissingAlignment)
{
    const TextDecoderOutput output(half({1, 1, 3}, 1.0f), half({1}), half({1}), int32({1}));
    EXPECT_EQ(output.featureNames(), (std::set<std::string>{"logits", "key_cache_updates", "value_cache_updates"}));
    EXPECT_FALSE(output.alignment_heads_weights());
    EXPECT_EQ(output.logits().value(2), 1.0);
    EXPECT_EQ(AudioEncoderOutput(half({2})).featureNames(), (std::set<std::string>{"encoder_output_embeds"}));
}
