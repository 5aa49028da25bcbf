#include "AudioTestSupport.h"

#include "Orvane/Core/Audio/AudioProcessor.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(AudioEnergy, Measures)
{
    const std::vector<float> signal{0.5f, -0.25f, 0.1f, -0.5f};
    const AudioProcessor::Energy energy = AudioProcessor::calculateEnergy(signal);
    EXPECT_NEAR(energy.avg, std::sqrt((0.25 + 0.0625 + 0.01 + 0.25) / 4.0), 1e-6);
    EXPECT_FLOAT_EQ(energy.max, 0.5f);
    EXPECT_FLOAT_EQ(energy.min, 0.1f);
    EXPECT_FLOAT_EQ(AudioProcessor::calculateAverageEnergy(signal), energy.avg);

    const float minus30 = std::pow(10.0f, -30.0f / 20.0f);
    const std::vector<float> constant(1600, minus30);
    EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(constant, std::nullopt), 0.5f, 1e-5f);
    EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(constant, minus30), 0.0f, 1e-5f);
    EXPECT_FLOAT_EQ(AudioProcessor::calculateRelativeEnergy(std::vector<float>(100, 1.0f), 0.001f), 1.0f);
    EXPECT_EQ(AudioProcessor::calculateRelativeEnergy(std::vector<float>(100, 0.0f), std::nullopt), 0.0f);
}

TEST(AudioEnergy, VoiceDetectionLooksAtTheOlderPart)
{
    std::vector<float> energies(30, 0.0f);
    // 2 seconds = 20 values: the last 20 less the newest 10, i.e. indices 10 to 19.
    struct Case { std::size_t loud; bool detected; };
    for (const Case c : {Case{9, false}, Case{10, true}, Case{19, true}, Case{20, false}, Case{29, false}}) {
        std::vector<float> values = energies;
        values[c.loud] = 0.9f;
        EXPECT_EQ(AudioProcessor::isVoiceDetected(values, 2.0f, 0.3f), c.detected) << c.loud;
    }
    EXPECT_TRUE(AudioProcessor::isVoiceDetected({0, 0, 0, 0, 0.5f}, 2.0f, 0.3f)); // 5 values: all looked at
    EXPECT_FALSE(AudioProcessor::isVoiceDetected({0, 0, 0, 0, 0.3f}, 2.0f, 0.3f));
}

TEST(AudioEnergy, ProcessedBuffersGrowSamplesAndRecords)
{
    AudioProcessor processor;
    std::vector<std::vector<float>> delivered;
    processor.setAudioBufferCallback([&delivered](const std::vector<float> &buffer) { delivered.push_back(buffer); });
    AudioLogCapture log;
    const float minus30 = std::pow(10.0f, -30.0f / 20.0f);
    for (int i = 0; i < 60; ++i) {
        // Silence, then a -30 dBFS stretch, then full scale.
        const float level = i < 20 ? 0.0f : (i < 59 ? minus30 : 1.0f);
        processor.processBuffer(std::vector<float>(1600, level));
    }
    EXPECT_EQ(processor.audioSamples().size(), 96000u);
    EXPECT_EQ(delivered.size(), 60u);
    const std::vector<float> rel = processor.relativeEnergy();
    ASSERT_EQ(rel.size(), 60u);
    EXPECT_EQ(rel[0], 0.0f);          // the first buffer has no reference
    EXPECT_EQ(rel[1], 0.0f);          // silence
    EXPECT_FLOAT_EQ(rel[20], 130.0f / 160.0f); // -30 dBFS over the floor of silence, 1e-8 (-160 dBFS)
    EXPECT_NEAR(rel[58], 0.0f, 1e-6f); // the floor has become -30 dBFS
    EXPECT_FLOAT_EQ(rel[59], 1.0f);
    int statusLines = 0;
    for (const std::string &line : log.lines)
        statusLines += line.rfind("Current audio size: ", 0) == 0;
    EXPECT_EQ(statusLines, 3); // at 32,000, 64,000 and 96,000 samples
    EXPECT_TRUE(log.contains("Current audio size: 32000 samples, most recent buffer: 1600 samples, most recent energy: (0.0, 0.0, 0.0, 0.0)"));

    processor.purgeAudioSamples(-3);
    EXPECT_EQ(processor.audioSamples().size(), 96000u);
    processor.purgeAudioSamples(100000);
    EXPECT_EQ(processor.audioSamples().size(), 96000u);
    processor.purgeAudioSamples(1600);
    EXPECT_EQ(processor.audioSamples(), std::vector<float>(1600, 1.0f));
    EXPECT_EQ(processor.audioEnergy().size(), 60u);
}
