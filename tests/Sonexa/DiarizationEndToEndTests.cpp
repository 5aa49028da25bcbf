// A recording diarized through the library's own entry points, with the
// models fetched from a local hub into an empty cache.
#include "Support/FakeHub.h"
#include "Sonexa/Shared/Download/HubTestSupport.h"

#include "Sonexa/Diarizer/Core/DiarizerManager.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Support/CodedDiarizerAudio.h"
#include "Support/DiarizerTestModels.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(DiarizationEndToEndTest, ThreeVoicesOverFortyFiveSecondsGetTheirScriptedSegments)
{
    CleanHubEnvironment environment;
    TemporaryDirectory support;
    FakeHub hub;
    environment.set("XDG_DATA_HOME", (support.path() / "data").string());
    environment.set("REGISTRY_URL", hub.baseURL());
    for (const auto &[path, content] : DiarizerTestModels::repositoryFiles(support.path() / "scratch"))
        hub.addFile("SonexaLabs/speaker-diarization-coreml", path, {content, "\"" + path + "\""});

    const DiarizerModels models = DiarizerModels::download();

    // Voices 4 and 9 overlap in the first chunk, 12 speaks alone in the
    // third, and 9 comes back in the fourth, in another local slot.
    CodedDiarizerAudio audio(45 * 16000);
    audio.speak(0, 0, 4, 20, 200).speak(0, 1, 9, 180, 400).speak(2, 0, 12, 100, 500).speak(3, 2, 9, 50, 300);
    DiarizerManager diarizer(DiarizerConfig::defaultConfig());
    diarizer.initialize(models);
    const DiarizationResult result = diarizer.performCompleteDiarization(audio.samples(), 16000, 0, {});

    struct Expected
    {
        std::string speakerId;
        int voice;
        int chunk;
        int startFrame;
        int endFrame;
    };
    const std::vector<Expected> expected{
        {"1", 4, 0, 20, 200}, {"2", 9, 0, 180, 400}, {"3", 12, 2, 100, 500}, {"2", 9, 3, 50, 300}};
    ASSERT_EQ(result.segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const TimedSpeakerSegment &segment = result.segments[i];
        EXPECT_EQ(segment.speakerId, expected[i].speakerId);
        EXPECT_EQ(segment.startTimeSeconds, CodedDiarizerAudio::frameTime(expected[i].chunk, expected[i].startFrame));
        EXPECT_EQ(segment.endTimeSeconds, CodedDiarizerAudio::frameTime(expected[i].chunk, expected[i].endFrame));
        const std::vector<float> voice = DiarizerTestModels::voiceEmbedding(expected[i].voice);
        ASSERT_EQ(segment.embedding.size(), 256u);
        for (std::size_t k = 0; k < 256; ++k)
            ASSERT_NEAR(segment.embedding[k], voice[k], 1e-4f);
    }
    EXPECT_NE(result.segments[1].id, result.segments[3].id);
}

} // namespace
