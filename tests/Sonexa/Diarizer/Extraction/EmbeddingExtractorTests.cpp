#include "Sonexa/Diarizer/Extraction/EmbeddingExtractor.h"
#include "Sonexa/SonexaTestSupport.h"
#include "Support/MLModelWriter.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

constexpr std::int64_t maskFrames = 20;

// A model whose "embedding" row 0 shows what it was given: elements 0 to 127
// are row 0 of the waveform at every 1250th sample, 128 to 147 row 0 of the
// mask, 148 the sum of the other mask rows.
std::shared_ptr<MLModel> probeModel(const std::filesystem::path &folder, const std::string &output = "embedding",
                                    int width = 256)
{
    MLModelWriter writer;
    writer.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                  "    w = inputs['waveform']\n"
                  "    m = inputs['mask']\n"
                  "    row = torch.cat([w[0, ::1250], m[0], m[1:].sum().reshape(1), torch.zeros(107)])\n"
                  "    return {'" + output + "': row[:" + std::to_string(width) + "].reshape(1, " + std::to_string(width) + ")}\n");
    writer.setDescription(MLModelDescription{{{"waveform", {"waveform", MLMultiArrayDataType::float32, {3, 160000}}},
                                              {"mask", {"mask", MLMultiArrayDataType::float32, {3, maskFrames}}}},
                                             {}});
    writer.saveCompiledModel(folder);
    return MLModel::load(folder);
}

// Sample i of a clip holds i + 1.
std::vector<float> ramp(std::size_t length)
{
    std::vector<float> samples(length);
    std::iota(samples.begin(), samples.end(), 1.0f);
    return samples;
}

std::vector<float> maskOf(float first = 1.0f)
{
    std::vector<float> mask(maskFrames);
    std::iota(mask.begin(), mask.end(), first);
    return mask;
}

class EmbeddingExtractorTest : public ::testing::Test
{
protected:
    TemporaryDirectory folder;
    LogCapture log;
};

TEST_F(EmbeddingExtractorTest, ShortClipsAndTheirMasksAreRepeatedToFill)
{
    const EmbeddingExtractor extractor(probeModel(folder.path() / "probe.mlmodelc"));
    // No line names hardware the program does not run on.
    EXPECT_TRUE(log.starting("EmbeddingExtractor ready").empty());
    struct Case
    {
        std::size_t clipSamples;
        std::int64_t coveredFrames; // (20 x samples + 80000) / 160000
    };
    for (const Case &c : {Case{80000, 10}, Case{48000, 6}, Case{160000, 20}, Case{200000, 20}, Case{3000, 0}}) {
        SCOPED_TRACE(c.clipSamples);
        const auto embeddings = extractor.getEmbeddings(ramp(c.clipSamples), {maskOf()}, 10.0f);
        ASSERT_EQ(embeddings.size(), 1u);
        const std::vector<float> &seen = embeddings[0];
        ASSERT_EQ(seen.size(), 256u);
        const std::size_t length = std::min<std::size_t>(c.clipSamples, 160000);
        for (std::size_t k = 0; k < 128; ++k)
            ASSERT_EQ(seen[k], static_cast<float>(k * 1250 % length + 1)) << "sample " << k * 1250;
        for (std::int64_t f = 0; f < maskFrames; ++f) {
            const float expected = c.coveredFrames == 0 ? 0.0f : static_cast<float>(f % c.coveredFrames + 1);
            ASSERT_EQ(seen[128 + static_cast<std::size_t>(f)], expected) << "frame " << f;
        }
        EXPECT_EQ(seen[148], 0.0f);
    }
}

TEST_F(EmbeddingExtractorTest, ThinMasksGiveZerosWithoutAModelRun)
{
    const EmbeddingExtractor extractor(probeModel(folder.path() / "probe.mlmodelc"));
    std::vector<float> thin(maskFrames, 0.0f);
    thin[0] = 9.99f;
    std::vector<float> enough(maskFrames, 0.0f);
    enough[0] = 10.0f;
    const auto before = MLModel::forwardTime();
    const auto onlyThin = extractor.getEmbeddings(ramp(160000), {thin, {}}, 10.0f);
    EXPECT_EQ(MLModel::forwardTime(), before);
    EXPECT_EQ(onlyThin, std::vector<std::vector<float>>(2, std::vector<float>(256, 0.0f)));

    const auto embeddings = extractor.getEmbeddings(ramp(160000), {enough, thin}, 10.0f);
    ASSERT_EQ(embeddings.size(), 2u);
    EXPECT_EQ(embeddings[0][128], 10.0f);
    EXPECT_EQ(embeddings[1], std::vector<float>(256, 0.0f));
    EXPECT_TRUE(extractor.getEmbeddings(ramp(160000), {}, 10.0f).empty());
}

TEST_F(EmbeddingExtractorTest, MissingOrShortAnswersNeverReadPastTheModelsOutput)
{
    struct Case
    {
        std::string output;
        int width;
        std::size_t valuesKept;
    };
    for (const Case &c : {Case{"other", 256, 0}, Case{"embedding", 100, 100}}) {
        SCOPED_TRACE(c.output + " " + std::to_string(c.width));
        const EmbeddingExtractor extractor(
            probeModel(folder.path() / (c.output + std::to_string(c.width) + ".mlmodelc"), c.output, c.width));
        const auto embeddings = extractor.getEmbeddings(ramp(160000), {maskOf()}, 10.0f);
        ASSERT_EQ(embeddings.size(), 1u);
        ASSERT_EQ(embeddings[0].size(), 256u);
        for (std::size_t k = 0; k < 256; ++k)
            ASSERT_EQ(embeddings[0][k] != 0.0f, k < c.valuesKept) << k;
    }
}

} // namespace
