#include "Sonexa/Diarizer/Extraction/AudioValidation.h"
#include "Sonexa/Diarizer/Offline/Utils/VDSPOperations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(AudioValidationTest, EmbeddingChecks)
{
    std::vector<float> nan(256, 0.1f);
    nan[7] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> small(256, 0.0f);
    small[0] = 0.05f;
    std::vector<float> good(256, 0.0f);
    good[0] = 0.2f;
    const std::vector<std::pair<std::vector<float>, bool>> cases = {
        {{}, false}, {std::vector<float>(256, 0.0f), false}, {small, false}, {nan, false}, {good, true},
    };
    for (const auto &[embedding, valid] : cases)
        EXPECT_EQ(AudioValidation().validateEmbedding(embedding), valid);
}

TEST(AudioValidationTest, AudioIssuesInOrder)
{
    const AudioValidationResult empty = AudioValidation().validateAudio({});
    EXPECT_FALSE(empty.isValid);
    EXPECT_EQ(empty.durationSeconds, 0.0f);
    EXPECT_EQ(empty.issues, (std::vector<std::string>{"Audio too short (minimum 1 second)", "No audio data",
                                                      "Audio too quiet or silent"}));

    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(float(i) * 0.1f);
    const AudioValidationResult second = AudioValidation().validateAudio(tone);
    EXPECT_TRUE(second.isValid);
    EXPECT_EQ(second.durationSeconds, 1.0f);
}

TEST(VDSPOperationsTest, NormalisationAndLogSumExp)
{
    EXPECT_EQ(VDSPOperations::l2Normalize({0, 0, 0}), (std::vector<float>{0, 0, 0}));
    EXPECT_TRUE(VDSPOperations::l2Normalize({}).empty());
    const auto unit = VDSPOperations::l2Normalize({3, 0, 4});
    EXPECT_FLOAT_EQ(unit[0], 0.6f);
    EXPECT_FLOAT_EQ(unit[2], 0.8f);

    EXPECT_EQ(VDSPOperations::logSumExp({}), -std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({1000, 1000}), 1000 + std::log(2.0f));
}

TEST(VDSPOperationsTest, DotProductCoversTheTailOfOddLengths)
{
    for (std::size_t size : {1u, 7u, 8u, 9u, 17u, 256u}) {
        std::vector<float> a(size), b(size);
        float expected = 0;
        for (std::size_t i = 0; i < size; ++i) {
            a[i] = float(i + 1);
            b[i] = 0.5f;
            expected += a[i] * b[i];
        }
        EXPECT_FLOAT_EQ(VDSPOperations::dotProduct(a.data(), b.data(), size), expected) << size;
    }
}

} // namespace
