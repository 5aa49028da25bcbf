// The speaker model converter (scripts/convert-speaker-models) on random-weight
// checkpoints in the published layouts that tests/Support/speaker_reference.py
// makes, checked against that script's plain PyTorch forward of the same
// checkpoints. The converter needs Debian's python3-torch and the reference
// python3-torchaudio; without them these tests skip and say how to install them.
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Sonexa/Diarizer/Extraction/EmbeddingExtractor.h"
#include "Sonexa/Diarizer/Segmentation/SegmentationProcessor.h"
#include "Support/ConverterScripts.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t chunkSamples = 160000;
constexpr std::size_t frameCount = 589;
constexpr std::size_t classCount = 7;
constexpr std::size_t embeddingSize = 256;

ToolRun reference(const QStringList &arguments)
{
    return runSupportScript("speaker_reference.py", arguments);
}

ToolRun convert(const QStringList &arguments, std::chrono::milliseconds limit = std::chrono::minutes(10))
{
    return runConverter("convert-speaker-models", arguments, QProcessEnvironment::systemEnvironment(), limit);
}

void writeFloats(const fs::path &file, const std::vector<float> &values)
{
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(values.data()), std::streamsize(values.size() * sizeof(float)));
}

std::vector<float> readFloats(const fs::path &file)
{
    std::ifstream stream(file, std::ios::binary | std::ios::ate);
    std::vector<float> values(std::size_t(stream.tellg()) / sizeof(float));
    stream.seekg(0);
    stream.read(reinterpret_cast<char *>(values.data()), std::streamsize(values.size() * sizeof(float)));
    return values;
}

// Ten seconds of espeak-ng speaking, at 16 kHz.
std::vector<float> spokenChunk(const fs::path &folder)
{
    const fs::path wave = folder / "speech.wav", raw = folder / "speech.f32";
    const ToolRun spoken = runTool("espeak-ng", {"-v", "en-us", "-s", "150", "-w", pathArgument(wave),
                                                 "The budget review comes first. Then we look at the shipping dates for March."});
    EXPECT_EQ(spoken.exitCode, 0) << spoken.err;
    const ToolRun converted = runTool("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", pathArgument(wave), "-ar", "16000", "-ac",
                                                 "1", "-af", "apad=whole_len=160000,atrim=end_sample=160000", "-f", "f32le", pathArgument(raw)});
    EXPECT_EQ(converted.exitCode, 0) << converted.err;
    std::vector<float> samples = readFloats(raw);
    samples.resize(chunkSamples, 0.0f);
    return samples;
}

bool toolsAvailable()
{
    return pythonImports("torch, torchaudio, numpy");
}

#define REQUIRE_TOOLS()                                                                                                      \
    if (!toolsAvailable())                                                                                                    \
    GTEST_SKIP() << "python3-torch or python3-torchaudio is not installed: run scripts/convert-speaker-models --setup"

// One set of random-weight checkpoints and their conversion for the whole suite:
// making and converting them takes a while.
class SpeakerModelConverterTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!toolsAvailable())
            return;
        s_folder = new TemporaryDirectory;
        const ToolRun made = reference({"make", pathArgument(checkpoints())});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const ToolRun converted = convert({pathArgument(checkpoints() / "segmentation.bin"), pathArgument(checkpoints() / "embedding.bin"),
                                           "--output", pathArgument(models())});
        ASSERT_EQ(converted.exitCode, 0) << converted.err;
    }
    static void TearDownTestSuite()
    {
        delete s_folder;
        s_folder = nullptr;
    }

    static fs::path root() { return s_folder->path(); }
    static fs::path checkpoints() { return root() / "checkpoints"; }
    static fs::path models() { return root() / "models"; }

    static TemporaryDirectory *s_folder;
};

TemporaryDirectory *SpeakerModelConverterTest::s_folder = nullptr;

TEST_F(SpeakerModelConverterTest, DiarizerScoresAndEmbedsLikeThePlainModels)
{
    REQUIRE_TOOLS();
    expectModelFolder(models() / "pyannote_segmentation.mlmodelc", "SpeakerSegmentation");
    expectModelFolder(models() / "wespeaker_v2.mlmodelc", "SpeakerEmbedding");
    const DiarizerModels loaded = DiarizerModels::load(models() / "pyannote_segmentation.mlmodelc",
                                                       models() / "wespeaker_v2.mlmodelc");
    // The declared features are the ones the diarizer drives.
    const MLModelDescription &segmentation = loaded.segmentationModel->modelDescription();
    EXPECT_EQ(segmentation.inputDescriptionsByName.at("audio").shape, (std::vector<std::int64_t>{1, 1, 160000}));
    EXPECT_EQ(segmentation.outputDescriptionsByName.at("segments").shape, (std::vector<std::int64_t>{1, 589, 7}));
    const MLModelDescription &embedding = loaded.embeddingModel->modelDescription();
    EXPECT_EQ(embedding.inputDescriptionsByName.at("waveform").shape, (std::vector<std::int64_t>{3, 160000}));
    EXPECT_EQ(embedding.inputDescriptionsByName.at("mask").shape, (std::vector<std::int64_t>{3, 589}));
    EXPECT_EQ(embedding.outputDescriptionsByName.at("embedding").shape, (std::vector<std::int64_t>{3, 256}));

    TemporaryDirectory work;
    const std::vector<float> speech = spokenChunk(work.path());
    const std::vector<float> silence(chunkSamples, 0.0f);
    std::vector<float> oneSpeaker(frameCount, 0.0f), everyFrame(frameCount, 1.0f);
    std::fill(oneSpeaker.begin() + 40, oneSpeaker.begin() + 300, 1.0f);
    const struct
    {
        const char *name;
        const std::vector<float> &chunk;
        const std::vector<float> &mask;
    } cases[] = {
        {"speech, one speaker active", speech, oneSpeaker},
        {"speech, every frame", speech, everyFrame},
        {"silence", silence, everyFrame},
    };
    std::vector<float> chunks, masks;
    for (const auto &test : cases) {
        chunks.insert(chunks.end(), test.chunk.begin(), test.chunk.end());
        masks.insert(masks.end(), test.mask.begin(), test.mask.end());
    }
    writeFloats(work.path() / "chunks.f32", chunks);
    writeFloats(work.path() / "masks.f32", masks);
    const ToolRun forward = reference({"forward", pathArgument(checkpoints() / "segmentation.bin"), pathArgument(checkpoints() / "embedding.bin"),
                                       pathArgument(work.path() / "chunks.f32"), pathArgument(work.path() / "masks.f32"),
                                       pathArgument(work.path() / "reference")});
    ASSERT_EQ(forward.exitCode, 0) << forward.err;
    const std::vector<float> expectedSegments = readFloats(work.path() / "reference.segments");
    const std::vector<float> expectedEmbeddings = readFloats(work.path() / "reference.embedding");
    ASSERT_EQ(expectedSegments.size(), std::size(cases) * frameCount * classCount);
    ASSERT_EQ(expectedEmbeddings.size(), std::size(cases) * embeddingSize);

    const SegmentationProcessor segmenter;
    const EmbeddingExtractor extractor(loaded.embeddingModel);
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(cases[c].name);
        const SegmentationProcessor::Result result = segmenter.getSegments(cases[c].chunk, *loaded.segmentationModel, 160000);
        const std::optional<MLMultiArray> scores = result.featureProvider->featureValue("segments")->multiArrayValue();
        ASSERT_TRUE(scores);
        ASSERT_EQ(scores->shape(), (std::vector<std::int64_t>{1, 589, 7}));
        double largest = 0;
        for (std::size_t i = 0; i < frameCount * classCount; ++i)
            largest = std::max(largest, std::abs(scores->value(std::int64_t(i)) - expectedSegments[c * frameCount * classCount + i]));
        EXPECT_LE(largest, 1e-4) << "segment scores";

        const std::vector<std::vector<float>> embeddings = extractor.getEmbeddings(cases[c].chunk, {cases[c].mask}, 10.0f);
        ASSERT_EQ(embeddings.size(), 1u);
        ASSERT_EQ(embeddings[0].size(), embeddingSize);
        double norm = 0;
        largest = 0;
        for (std::size_t i = 0; i < embeddingSize; ++i) {
            const double expected = expectedEmbeddings[c * embeddingSize + i];
            largest = std::max(largest, std::abs(double(embeddings[0][i]) - expected));
            norm += expected * expected;
        }
        EXPECT_LE(largest, 1e-4) << "embedding";
        EXPECT_GT(std::sqrt(norm), 0.1) << "the reference embedding should not be trivially small";
    }
}

TEST_F(SpeakerModelConverterTest, FilterBanksMatchTheKaldiCompatibleOnes)
{
    REQUIRE_TOOLS();
    TemporaryDirectory work;
    std::vector<float> noise(48000);
    std::uint32_t state = 99;
    for (float &sample : noise) {
        state = state * 1664525u + 1013904223u;
        sample = 0.3f * (float(state >> 8) / float(1u << 24) - 0.5f);
    }
    const struct
    {
        const char *name;
        std::vector<float> samples;
    } cases[] = {{"speech", spokenChunk(work.path())}, {"noise, 3 s", noise}};
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        writeFloats(work.path() / "audio.f32", test.samples);
        const ToolRun banks =
            reference({"fbank", pathArgument(models() / "wespeaker_v2.mlmodelc"), pathArgument(work.path() / "audio.f32")});
        ASSERT_EQ(banks.exitCode, 0) << banks.err;
        const nlohmann::json answer = nlohmann::json::parse(banks.out);
        EXPECT_EQ(answer.at("frames"), answer.at("reference_frames"));
        EXPECT_EQ(answer.at("frames").at(0).get<std::size_t>(), 1 + (test.samples.size() - 400) / 160);
        ASSERT_FALSE(answer.at("largest_difference").is_null());
        EXPECT_LE(answer.at("largest_difference").get<double>(), 1e-4);
        EXPECT_GT(answer.at("largest_value").get<double>(), 1.0);
    }
}

TEST_F(SpeakerModelConverterTest, BadInputIsRefusedWithAClearErrorAndWritesNothing)
{
    REQUIRE_TOOLS();
    TemporaryDirectory work;
    const fs::path segmentation = checkpoints() / "segmentation.bin", embedding = checkpoints() / "embedding.bin";
    // Damaged copies of the checkpoints.
    const std::string damage =
        "import dataclasses, enum, sys, torch, types\n"
        "task = types.ModuleType('trainer.task')\n"
        "sys.modules['trainer'], sys.modules['trainer.task'] = types.ModuleType('trainer'), task\n"
        "class Problem(enum.Enum):\n"
        "    MULTI_LABEL = 1\n"
        "@dataclasses.dataclass\n"
        "class Specifications:\n"
        "    problem: Problem\n"
        "    duration: float\n"
        "for kind in (Problem, Specifications):\n"
        "    kind.__module__ = 'trainer.task'\n"
        "    setattr(task, kind.__name__, kind)\n"
        "s = torch.load(sys.argv[1], weights_only=True)['state_dict']\n"
        "torch.save({'state_dict': s, 'versions': {'torch': torch.__version__},\n"
        "            'hyper_parameters': {'task': Specifications(Problem.MULTI_LABEL, 10.0)}}, sys.argv[2] + '/with-training-objects.bin')\n"
        "del s['lstm.weight_hh_l3_reverse']\n"
        "torch.save({'state_dict': s}, sys.argv[2] + '/missing-weight.bin')\n"
        "s = torch.load(sys.argv[1], weights_only=True)['state_dict']\n"
        "s['classifier.weight'] = torch.zeros(4, 128)\n"
        "torch.save({'state_dict': s}, sys.argv[2] + '/wrong-shape.bin')\n"
        "s = torch.load(sys.argv[1], weights_only=True)['state_dict']\n"
        "s['lstm.weight_hh_l0_reverse'] = s['lstm.weight_hh_l0']\n"
        "torch.save({'state_dict': s}, sys.argv[2] + '/shared-weight.bin')\n"
        "torch.save({'epoch': 3}, sys.argv[2] + '/no-weights.bin')\n"
        "open(sys.argv[2] + '/not-a-checkpoint.bin', 'w').write('print(1)\\n')\n";
    const ToolRun damaged = runTool(systemPython, {"-c", QString::fromStdString(damage), pathArgument(segmentation), pathArgument(work.path())});
    ASSERT_EQ(damaged.exitCode, 0) << damaged.err;

    const fs::path output = work.path() / "models";
    const struct
    {
        fs::path segmentation;
        fs::path embedding;
        std::string message;
    } cases[] = {
        {work.path() / "not-a-checkpoint.bin", embedding, "cannot be read as a segmentation checkpoint"},
        {work.path() / "missing.bin", embedding, "no segmentation checkpoint file at"},
        {work.path() / "no-weights.bin", embedding, "unknown segmentation checkpoint layout: expected a dictionary of weights"},
        {work.path() / "missing-weight.bin", embedding, "unknown segmentation checkpoint layout: missing lstm.weight_hh_l3_reverse"},
        {work.path() / "wrong-shape.bin", embedding, "classifier.weight has shape (4, 128), the published model has (7, 128)"},
        {work.path() / "shared-weight.bin", embedding, "lstm.weight_hh_l0_reverse is the same tensor as another weight"},
        {embedding, segmentation, "this looks like the speaker-embedding checkpoint"},
        {segmentation, work.path() / "missing-weight.bin", "unknown speaker-embedding checkpoint layout"},
    };
    for (const auto &bad : cases) {
        const ToolRun converted = convert({pathArgument(bad.segmentation), pathArgument(bad.embedding), "--output", pathArgument(output)});
        EXPECT_EQ(converted.exitCode, 1) << bad.message;
        EXPECT_NE(converted.err.find(bad.message), std::string::npos) << converted.err;
        EXPECT_EQ(converted.err.find("Traceback"), std::string::npos) << converted.err;
        EXPECT_FALSE(fs::exists(output)) << bad.message;
    }
    // A training checkpoint that also holds objects of the training program's
    // own classes (which the converter does not have) converts.
    const ToolRun withObjects = convert({pathArgument(work.path() / "with-training-objects.bin"), pathArgument(embedding), "--output",
                                         pathArgument(work.path() / "from-training")});
    EXPECT_EQ(withObjects.exitCode, 0) << withObjects.err;
    EXPECT_TRUE(fs::exists(work.path() / "from-training/pyannote_segmentation.mlmodelc/weights.safetensors"));

    // Refused before the runtime is imported, so at once: a checkpoint that is
    // not there or is no file, and a model folder that is there without --replace.
    fs::create_directories(work.path() / "kept/pyannote_segmentation.mlmodelc");
    std::ofstream(work.path() / "kept/pyannote_segmentation.mlmodelc/keep") << "mine";
    const QProcessEnvironment noRuntime = withoutRuntime(work.path() / "no-runtime");
    const struct
    {
        QStringList arguments;
        std::string message;
    } early[] = {
        {{pathArgument(work.path() / "missing.bin"), pathArgument(embedding), "--output", pathArgument(output)},
         "convert-speaker-models: no segmentation checkpoint file at " + (work.path() / "missing.bin").string()},
        {{pathArgument(segmentation), pathArgument(work.path() / "missing.bin"), "--output", pathArgument(output)},
         "convert-speaker-models: no speaker-embedding checkpoint file at " + (work.path() / "missing.bin").string()},
        {{pathArgument(segmentation), pathArgument(checkpoints()), "--output", pathArgument(output)},
         "convert-speaker-models: the speaker-embedding checkpoint " + checkpoints().string() + " is not a file"},
        {{pathArgument(segmentation), pathArgument(embedding), "--output", pathArgument(work.path() / "kept")},
         "convert-speaker-models: " + (work.path() / "kept/pyannote_segmentation.mlmodelc").string() +
             " already exists; remove it or pass --replace"},
    };
    for (const auto &refused : early) {
        SCOPED_TRACE(refused.message);
        const ToolRun converted = runConverter("convert-speaker-models", refused.arguments, noRuntime);
        EXPECT_EQ(converted.exitCode, 1);
        EXPECT_EQ(converted.err, refused.message + "\n");
        EXPECT_EQ(fileContents(work.path() / "kept/pyannote_segmentation.mlmodelc/keep"), "mine");
        EXPECT_FALSE(fs::exists(work.path() / "kept/wespeaker_v2.mlmodelc"));
        EXPECT_FALSE(fs::exists(output));
    }

    // An existing model folder is kept unless replacing is asked for; the
    // embedding model's bare state dictionary (with its training head) converts too.
    fs::create_directories(output / "wespeaker_v2.mlmodelc");
    std::ofstream(output / "wespeaker_v2.mlmodelc/keep") << "mine";
    const ToolRun refused =
        convert({pathArgument(segmentation), pathArgument(checkpoints() / "embedding-bare.pt"), "--output", pathArgument(output)});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("already exists; remove it or pass --replace"), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::exists(output / "wespeaker_v2.mlmodelc/keep"));
    EXPECT_FALSE(fs::exists(output / "pyannote_segmentation.mlmodelc"));
    const ToolRun replaced = convert(
        {pathArgument(segmentation), pathArgument(checkpoints() / "embedding-bare.pt"), "--output", pathArgument(output), "--replace"});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_FALSE(fs::exists(output / "wespeaker_v2.mlmodelc/keep"));
    EXPECT_TRUE(fs::exists(output / "wespeaker_v2.mlmodelc/weights.safetensors"));
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(output))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
    // The bare layout's model is the same model.
    const DiarizerModels bare = DiarizerModels::load(output / "pyannote_segmentation.mlmodelc", output / "wespeaker_v2.mlmodelc");
    const DiarizerModels packaged = DiarizerModels::load(models() / "pyannote_segmentation.mlmodelc", models() / "wespeaker_v2.mlmodelc");
    const std::vector<float> chunk = spokenChunk(work.path());
    std::vector<float> mask(frameCount, 1.0f);
    EXPECT_EQ(EmbeddingExtractor(bare.embeddingModel).getEmbeddings(chunk, {mask}, 10.0f),
              EmbeddingExtractor(packaged.embeddingModel).getEmbeddings(chunk, {mask}, 10.0f));
}

TEST_F(SpeakerModelConverterTest, HostileCheckpointsAreRefusedWithoutRunningTheirCode)
{
    REQUIRE_TOOLS();
    TemporaryDirectory work;
    const fs::path output = work.path() / "models";
    const auto convertPair = [&](const fs::path &segmentation, const fs::path &embedding, std::chrono::milliseconds limit) {
        const ToolRun converted = convert({pathArgument(segmentation), pathArgument(embedding), "--output", pathArgument(output)}, limit);
        EXPECT_FALSE(fs::exists(output));
        return converted;
    };
    // The files with speech model sizes are read, and refused for their layout.
    const auto layoutReasons = [](const std::string &what) {
        const std::string reason = "unknown " + what + " checkpoint layout: expected a dictionary of weights";
        return HostileReasons{{"dims-graph.pt", reason}, {"huge-dims.pt", reason}};
    };
    // As either checkpoint: each is read on its own.
    expectHostileCheckpointsRefused(
        work.path() / "as-segmentation",
        [&](const fs::path &checkpoint, std::chrono::milliseconds limit) { return convertPair(checkpoint, checkpoints() / "embedding.bin", limit); },
        layoutReasons("segmentation"));
    expectHostileCheckpointsRefused(
        work.path() / "as-embedding",
        [&](const fs::path &checkpoint, std::chrono::milliseconds limit) { return convertPair(checkpoints() / "segmentation.bin", checkpoint, limit); },
        layoutReasons("speaker-embedding"));
}

} // namespace
