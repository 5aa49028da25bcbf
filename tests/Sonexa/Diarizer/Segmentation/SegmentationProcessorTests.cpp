#include "Sonexa/Diarizer/Core/DiarizerError.h"
#include "Sonexa/Diarizer/Segmentation/SegmentationProcessor.h"
#include "Support/CodedDiarizerAudio.h"
#include "Support/DiarizerTestModels.h"
#include "Support/MLModelWriter.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using Segments = SegmentationProcessor::Segments;
using Rows = std::vector<std::vector<float>>;

std::string processingFailure(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const DiarizerError &error) {
        EXPECT_EQ(error.code(), DiarizerError::Code::processingFailed);
        return error.errorDescription();
    }
    return "no error";
}

TEST(SegmentationProcessorTest, PowersetDecodingTakesTheFirstBestClass)
{
    const SegmentationProcessor processor;
    const Segments scores{{
        {0, 0, 0, 0, 5, 0, 0},      // class 4: speakers 0 and 1
        {9, 0, 0, 0, 0, 0, 0},      // class 0: nobody
        {0, 3, 3, 0, 0, 0, 0},      // a tie picks the lower class 1
        {0, 0, 0, 0, 0, 1, 0},      // class 5: speakers 0 and 2
        {0, 0, 0, 0, 0, 0, 1},      // class 6: speakers 1 and 2
        {0, 0, 0, 2, 0, 0, 0},      // class 3: speaker 2
        {-1, -1, 0, -1, -1, -1, -1}, // class 2: speaker 1
    }, {{0, 1, 0, 0, 0, 0, 0}}};
    const Segments expected{{{1, 1, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 1}, {0, 1, 0}},
                            {{1, 0, 0}}};
    EXPECT_EQ(processor.powersetConversion(scores), expected);
    EXPECT_EQ(processor.powersetConversion({{{}, {}}}), (Segments{{{0, 0, 0}, {0, 0, 0}}}));

    EXPECT_EQ(processingFailure([&] { processor.powersetConversion({{{1, 0, 0}, {1, 0}}}); }),
              "Processing failed: Segmentation rows differ in length");
    EXPECT_EQ(processingFailure([&] { processor.powersetConversion({{{0, 0, 0, 0, 0, 0, 0, 1}}}); }),
              "Processing failed: Segmentation rows hold 8 scores, more than the 7 speaker classes");
}

class SegmentationModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DiarizerTestModels::writeSegmentationModel(folder.path() / "segmentation.mlmodelc");
        model = MLModel::load(folder.path() / "segmentation.mlmodelc");
    }

    // A model that answers `body` (a Python expression of dictionary type) to any audio.
    std::shared_ptr<MLModel> answering(const std::string &body)
    {
        MLModelWriter writer;
        writer.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                      "    x = inputs['audio']\n"
                      "    return " + body + "\n");
        writer.setDescription(MLModelDescription{
            {{"audio", {"audio", MLMultiArrayDataType::float32, {1, 1, DiarizerTestModels::chunkSamples}}}}, {}});
        const auto path = folder.path() / ("answer" + std::to_string(++written) + ".mlmodelc");
        writer.saveCompiledModel(path);
        return MLModel::load(path);
    }

    TemporaryDirectory folder;
    std::shared_ptr<MLModel> model;
    int written = 0;
};

TEST_F(SegmentationModelTest, ScriptedFramesComeBackAsSpeakerActivity)
{
    // A 5-second chunk: the model sees it padded with zeros to 160000 samples.
    CodedDiarizerAudio audio(80000);
    audio.speak(0, 0, 1, 0, 100).speak(0, 2, 2, 50, 120).speak(0, 1, 3, 200, 296);
    const std::vector<float> samples = audio.samples();
    const SegmentationProcessor processor;
    const auto result = processor.getSegments(samples, *model, DiarizerTestModels::chunkSamples);

    ASSERT_EQ(result.segments.size(), 1u);
    const Rows &frames = result.segments[0];
    ASSERT_EQ(frames.size(), 589u);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const std::vector<float> expected{f < 100 ? 1.0f : 0.0f, f >= 200 && f < 296 ? 1.0f : 0.0f,
                                          f >= 50 && f < 120 ? 1.0f : 0.0f};
        ASSERT_EQ(frames[f], expected) << "frame " << f;
    }
    EXPECT_TRUE(result.featureProvider->featureValue("segments"));

    // Samples past the chunk size are not the model's.
    std::vector<float> longer(200000, 0.0f);
    longer[DiarizerTestModels::chunkSamples] = 0.125f;
    const Rows silent = processor.getSegments(longer, *model, DiarizerTestModels::chunkSamples).segments[0];
    EXPECT_EQ(silent, Rows(589, std::vector<float>(3, 0.0f)));
}

TEST_F(SegmentationModelTest, UnusableAnswersAreRejectedByName)
{
    struct Case
    {
        std::string answer;
        std::string description;
    };
    const std::vector<Case> cases{
        {"{'other': torch.zeros(1, 589, 7)}", "Processing failed: Missing segments output from segmentation model"},
        {"{'segments': torch.zeros(589, 7)}", "Processing failed: Segmentation output has 2 dimensions, expected at least 3"},
        {"{'segments': torch.zeros(1, 0, 7)}", "Processing failed: Segmentation output has no frame"},
        {"{'segments': torch.zeros(0, 589, 7)}", "Processing failed: Segmentation output has no frame"},
        {"{'segments': torch.zeros(1, 589, 7).half()}",
         "Processing failed: Segmentation output is float16, expected float32"},
        {"{'segments': torch.zeros(1, 589, 9)}",
         "Processing failed: Segmentation output has 9 scores per frame, more than the 7 speaker classes"},
    };
    const SegmentationProcessor processor;
    const std::vector<float> samples(160000, 0.0f);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        const auto unusable = answering(c.answer);
        EXPECT_EQ(processingFailure([&] { processor.getSegments(samples, *unusable, 160000); }), c.description);
    }
}

} // namespace
