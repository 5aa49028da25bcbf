#include "Orvane/Core/Orvane.h"
#include "Orvane/Core/OrvanePrograms.h"
#include "Orvane/Core/SpeechModelSet.h"
#include "Platform/Core/ByteCountFormatter.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/ML/MLDictionaryFeatureProvider.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/ML/ModelFolder.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Sonexa/ModelNames.h"
#include "Sonexa/Shared/SonexaPrograms.h"
#include "Sonexa/Shared/SpeakerModelSet.h"

#include "Support/DiarizerTestModels.h"
#include "Support/MemoryGroup.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"
#include "Support/ProcessMemory.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

MemoryBudget budgetOf(std::uint64_t bytes)
{
    MemoryBudget budget;
    budget.machineBytes = 24'000'000'000;
    budget.availableBytes = bytes;
    return budget;
}

const MemoryBudget plenty = budgetOf(20'000'000'000);

void replaceInFile(const fs::path &file, const std::string &from, const std::string &to)
{
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text.replace(at, from.size(), to);
}

// The place's folder taken from another model.
void replacePlace(const fs::path &folder, const fs::path &from, const char *place)
{
    fs::remove_all(folder / place);
    fs::copy(from, folder / place, fs::copy_options::recursive);
}

// What loading the speech model in `folder` says, with `budget`.
std::string loadFailure(const fs::path &folder, const MemoryBudget &budget, MLModelError::Kind *kind = nullptr)
{
    OrvaneConfig config;
    config.modelFolder = ModelFolder::open(folder);
    config.load = true;
    config.download = false;
    config.memoryBudget = [budget] { return budget; };
    try {
        Orvane::create(config);
    } catch (const MLModelError &refused) {
        if (kind)
            *kind = refused.kind();
        return refused.what();
    } catch (const std::exception &failure) {
        return std::string("not refused before loading: ") + failure.what();
    }
    return "loaded";
}

// The speech model's folders that disagree, each refused in one line by the
// cheap check of the whole model and by the load before any of its weights
// is read: the process never loads the runtime. The case runs in a process
// of its own, which has not loaded it either.
void refuseDisagreeingModels()
{
    OrvanePrograms::install();
    TemporaryDirectory dir;
    const std::vector<std::int64_t> script{1, 2, 3};
    const OrvaneFixtureSize size = OrvaneFixtureSize::programTiny();
    const fs::path whole = dir.path() / "whole";
    OrvaneFixture::writeProgramSpeechModelFolder(whole, size, script, FixtureTokenizerSize::small);
    ASSERT_EQ(SpeechModelSet::refusal(whole, plenty).has_value(), false);

    // Models of other sizes, whose folders are put in the whole one's places.
    const auto sized = [&](const std::string &name, const std::function<void(OrvaneFixtureSize &)> &change) {
        OrvaneFixtureSize other = size;
        change(other);
        const fs::path folder = dir.path() / name;
        OrvaneFixture::writeProgramSpeechModelFolder(folder, other, script, FixtureTokenizerSize::small);
        return folder;
    };
    const fs::path narrow = sized("narrow", [](OrvaneFixtureSize &s) {
        s.encoderWidth = 32;
        s.kvCacheEmbedDim = 32;
    });
    const fs::path deeper = sized("deeper", [](OrvaneFixtureSize &s) { s.kvCacheEmbedDim = 128; });
    const fs::path fewWords = sized("fewWords", [](OrvaneFixtureSize &s) { s.vocabularySize = 300; });

    struct Case
    {
        const char *what;
        std::function<void(const fs::path &)> change;
        std::string expected;
        MemoryBudget budget = plenty;
        ModelSet::Refusal::Kind kind = ModelSet::Refusal::Kind::disagreement;
    };
    // What the whole model needs in a process that has not run the runtime:
    // its runtime's part follows the machine's cores.
    const std::uint64_t required = ModelSet::requiredBytes(ModelSet::neededBytes(SpeechModelSet::places(ModelFolder::open(whole))), false);
    const Case cases[] = {
        {"a decoder narrower than its encoder",
         [&](const fs::path &folder) { replacePlace(folder, narrow / "TextDecoder.mlmodelc", "TextDecoder.mlmodelc"); },
         "TextDecoder.mlmodelc's width is 32, where AudioEncoder.mlmodelc gives 64"},
        {"a decoder with more layers than its encoder feeds",
         [&](const fs::path &folder) {
             replacePlace(folder, deeper / "TextDecoder.mlmodelc", "TextDecoder.mlmodelc");
         },
         "TextDecoder.mlmodelc's layer count is 2, where AudioEncoder.mlmodelc gives 1"},
        {"a prefill for caches of another size",
         [&](const fs::path &folder) {
             replacePlace(folder, deeper / "TextDecoderContextPrefill.mlmodelc", "TextDecoderContextPrefill.mlmodelc");
         },
         "TextDecoderContextPrefill.mlmodelc fills caches of 128 rows, where TextDecoder.mlmodelc's hold 64 (its layers times its width)"},
        {"a vocabulary without the tokenizer's control tokens",
         [&](const fs::path &folder) {
             replacePlace(folder, fewWords / "TextDecoder.mlmodelc", "TextDecoder.mlmodelc");
             fs::remove_all(folder / "TextDecoderContextPrefill.mlmodelc");
         },
         "its tokenizer cannot be used: tokenizer.json holds 558 tokens in its vocabulary, more than the 300 of the decoder's "
         "vocabulary",
         plenty, ModelSet::Refusal::Kind::folder},
        {"an encoder in the decoder's place",
         [&](const fs::path &folder) { replacePlace(folder, whole / "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"); },
         "cannot be loaded: it names the program AudioEncoder, where its place runs TextDecoder", plenty,
         ModelSet::Refusal::Kind::folder},
        {"a program Lumora does not have",
         [&](const fs::path &folder) {
             replaceInFile(folder / "TextDecoder.mlmodelc" / ModelFolder::descriptionName, "\"program\": \"TextDecoder\"",
                           "\"program\": \"Elsewhere\"");
         },
         "cannot be loaded: it names the program Elsewhere, where its place runs TextDecoder", plenty,
         ModelSet::Refusal::Kind::folder},
        {"a model larger than the memory there is", [](const fs::path &) {},
         "needs " + ByteCountFormatter::fileString(std::int64_t(required)) + "; this machine can give 4 MB", budgetOf(4'000'000),
         ModelSet::Refusal::Kind::memory},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir.path() / c.what;
        fs::copy(whole, folder, fs::copy_options::recursive);
        c.change(folder);
        const std::optional<ModelSet::Refusal> refusal = SpeechModelSet::refusal(folder, c.budget);
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->kind, c.kind);
        EXPECT_NE(refusal->reason.find(c.expected), std::string::npos) << refusal->reason;
        EXPECT_EQ(refusal->reason.find('\n'), std::string::npos) << refusal->reason;
        MLModelError::Kind kind = MLModelError::Kind::failure;
        EXPECT_EQ(loadFailure(folder, c.budget, &kind), refusal->reason);
        EXPECT_EQ(kind == MLModelError::Kind::tooLarge, c.kind == ModelSet::Refusal::Kind::memory);
    }
    // Just below the edge the need and the room round alike in megabytes
    // too: both are said in kilobytes, so that they read apart.
    const std::optional<ModelSet::Refusal> edge = SpeechModelSet::refusal(whole, budgetOf(required - 2'000));
    ASSERT_TRUE(edge.has_value());
    const unsigned fine = ByteCountFormatter::bytes | ByteCountFormatter::kilobytes;
    EXPECT_EQ(edge->reason, "needs " + ByteCountFormatter::fileString(std::int64_t(required), fine) +
                                "; this machine can give " + ByteCountFormatter::fileString(std::int64_t(required - 2'000), fine));

    // Nothing was read into the runtime.
    EXPECT_FALSE(libraryIsMapped("libtorch"));
}

// Inputs of the features' declared shapes that reach the model's bounds:
// noise for every value, masks of ones in the first `speakingRows` rows
// (those rows of the speaker embedding go through all its stages; the
// others, all zero, skip them).
MLDictionaryFeatureProvider inputsOf(const MLModel &model, std::int64_t speakingRows = std::numeric_limits<std::int64_t>::max())
{
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    std::map<std::string, MLFeatureValue> inputs;
    for (const auto &[name, feature] : model.modelDescription().inputDescriptionsByName) {
        MLMultiArray array(feature.shape, feature.dataType);
        if (feature.dataType == MLMultiArrayDataType::float32) {
            float *values = array.data<float>();
            const std::int64_t rowLength = feature.shape.empty() ? 1 : array.count() / feature.shape.front();
            for (std::int64_t i = 0; i < array.count(); ++i)
                values[i] = name == "mask" ? (i / rowLength < speakingRows ? 1.0f : 0.0f) : noise(generator);
        }
        inputs.emplace(name, MLFeatureValue(array));
    }
    return MLDictionaryFeatureProvider(std::move(inputs));
}

// Models at their programs' bounds, whose runs take far more than their
// tensors and features: an encoder of 32 heads on a width of 64 (attention
// over 1500 frames, a head at a time), and speaker models at every
// bound (their first stage's buffers). In a process that has not run the
// runtime, each is refused, before anything of it is read, in a room just
// below what it requires. Then, the runtime brought in by a model of next to
// nothing, each loads in a room of exactly what it requires and runs on
// inputs that reach its bounds (the speech models transcribe a window, as a
// job does); the resident peak of that load and run above
// the process's size before it is what the model takes, and it lies within
// what the weighing says the model needs and above half of it.
void holdModelsAtTheirBounds()
{
    // The application's heap: one arena, whatever thread allocates.
    ProcessSettings::useOneArena();
    OrvanePrograms::install();
    SonexaPrograms::install();
    TemporaryDirectory dir;
    OrvaneFixtureSize size = OrvaneFixtureSize::programTiny();
    size.encoderLayers = 1;
    size.encoderHeads = 32;
    const fs::path speech = dir.path() / "speech";
    OrvaneFixture::writeProgramSpeechModelFolder(speech, size, {1, 2, 3}, FixtureTokenizerSize::small);
    OrvaneFixtureSize deep = OrvaneFixtureSize::programTiny();
    deep.encoderLayers = 1;
    deep.kvCacheEmbedDim = deep.encoderWidth * 32;
    const fs::path deepDecoder = dir.path() / "deep decoder";
    OrvaneFixture::writeProgramSpeechModelFolder(deepDecoder, deep, {1, 2, 3}, FixtureTokenizerSize::small);
    DiarizerTestModels::ProgramModelSizes bounds;
    bounds.lstmLayers = 8;
    bounds.lstmUnits = 256;
    bounds.linearUnits = 256;
    bounds.channels = 64;
    const std::int64_t mostBlocks[] = {6, 8, 12, 6};
    std::copy(std::begin(mostBlocks), std::end(mostBlocks), bounds.blocks);
    bounds.embeddingSize = 512;
    const fs::path speakers = dir.path() / "speakers";
    DiarizerTestModels::writeProgramModels(speakers, bounds);
    // The most rows a call may send too, a few of them speaking: what a run
    // holds grows with the rows' audio, not with the rows that speak.
    DiarizerTestModels::ProgramModelSizes mostRows = bounds;
    mostRows.rows = 64;
    const fs::path manyRows = dir.path() / "speakers of 64 rows";
    DiarizerTestModels::writeProgramModels(manyRows, mostRows);
    const fs::path published = dir.path() / "published speakers";
    DiarizerTestModels::writeProgramModels(published, DiarizerTestModels::ProgramModelSizes{});

    struct Case
    {
        const char *what;
        std::vector<ModelSet::Place> places;
        // Loads the models within the room and runs each once.
        std::function<void(const MemoryBudget &)> loadAndRun;
    };
    const auto speakerCase = [](const char *what, const fs::path &folder, std::int64_t speakingRows, std::int64_t rows,
                                std::int64_t embeddingSize) {
        const fs::path segmentation = folder / ModelNames::Diarizer::segmentationFile;
        const fs::path embedding = folder / ModelNames::Diarizer::embeddingFile;
        return Case{what, SpeakerModelSet::places(segmentation, embedding), [=](const MemoryBudget &room) {
                        const DiarizerModels models = DiarizerModels::load(segmentation, embedding, std::nullopt, room);
                        // The heap of a diarization job.
                        const ProcessSettings::LargeBufferHeap heap;
                        models.segmentationModel->prediction(inputsOf(*models.segmentationModel));
                        const auto output = models.embeddingModel->prediction(inputsOf(*models.embeddingModel, speakingRows));
                        EXPECT_EQ(output->featureValue("embedding")->multiArrayValue()->shape(),
                                  (std::vector<std::int64_t>{rows, embeddingSize}));
                    }};
    };
    // A job's run, as a transcription makes it: every model of the set,
    // with the job's heap, over a window of noise.
    const auto speechCase = [](const char *what, const fs::path &folder) {
        return Case{what, SpeechModelSet::places(ModelFolder::open(folder)), [=](const MemoryBudget &room) {
                        OrvaneConfig config;
                        config.modelFolder = ModelFolder::open(folder);
                        config.download = false;
                        config.memoryBudget = [room] { return room; };
                        const std::unique_ptr<Orvane> orvane = Orvane::create(config);
                        std::mt19937 generator(5);
                        std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
                        std::vector<float> window(8 * 16000);
                        for (float &sample : window)
                            sample = noise(generator);
                        const ProcessSettings::LargeBufferHeap heap;
                        const auto results = orvane->transcribe(std::vector<std::vector<float>>{window});
                        ASSERT_EQ(results.size(), 1u);
                        EXPECT_TRUE(results[0].has_value());
                    }};
    };
    const Case cases[] = {
        speechCase("an encoder of 32 heads", speech),
        // The encoder's output, which the decoder reads as it is given,
        // carries every decoder layer's keys and values: most of the run.
        speechCase("a decoder of 32 layers", deepDecoder),
        speakerCase("speaker models at their bounds, every row speaking", speakers, 3, 3, 512),
        speakerCase("speaker models at their bounds and 64 rows, four speaking", manyRows, 4, 64, 512),
        // As the diarizer sends a chunk: its audio in the first row alone.
        speakerCase("speaker models of the published sizes, one row speaking", published, 1, 3, 256),
    };
    ASSERT_EQ(MLModel::forwardTime().count(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t required = ModelSet::requiredBytes(ModelSet::neededBytes(c.places), false);
        const std::optional<ModelSet::Refusal> refusal = ModelSet::refusal(c.places, {}, budgetOf(required - 1));
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->kind, ModelSet::Refusal::Kind::memory);
        try {
            c.loadAndRun(budgetOf(required - 1));
            ADD_FAILURE() << "loaded";
        } catch (const MLModelError &refused) {
            EXPECT_EQ(refused.kind(), MLModelError::Kind::tooLarge);
            EXPECT_EQ(refused.what(), refusal->reason);
        }
    }
    EXPECT_FALSE(libraryIsMapped("libtorch"));

    // The runtime's own memory is in the process from here on.
    OrvaneFixtureSize least = OrvaneFixtureSize::programTiny();
    least.melBins = 1;
    OrvaneFixture::writeProgramSpeechModelFolder(dir.path() / "least", least, {1, 2, 3}, FixtureTokenizerSize::small);
    {
        const std::shared_ptr<MLModel> warm = MLModel::load(dir.path() / "least" / "MelSpectrogram.mlmodelc");
        warm->prediction(inputsOf(*warm));
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t said = ModelSet::requiredBytes(ModelSet::neededBytes(c.places));
        // The same load and run peaks some tens of MB apart from one time to
        // the next (what the allocator and the math library keep between
        // buffers): every run stays within the figure, and the figure is at
        // most twice the highest of three.
        std::uint64_t highest = 0;
        for (int run = 0; run < 3; ++run) {
            const double baseKiB = ProcessMemory::startPeak();
            EXPECT_NO_THROW(c.loadAndRun(budgetOf(said)));
            const auto peak = std::uint64_t((ProcessMemory::statusKiB("VmHWM") - baseKiB) * 1024);
            EXPECT_LE(peak, said) << "peak " << peak << " bytes";
            highest = std::max(highest, peak);
        }
        EXPECT_LE(said, 2 * highest) << "highest peak " << highest << " bytes";
    }
}

// The memory group that the case's own process joins, made by the test's.
constexpr const char *memoryGroupVariable = "LUMORA_TEST_MEMORY_GROUP";

// A job started in a memory group of its own, as Lumora starts one in a
// process that has not run the runtime, with the application's heap (one
// arena, large buffers kept in the heap while the job runs, so that the
// heap's slack between them is charged as it is there): the group's limit is
// set to the least at which the weighing accepts the model (a MiB less
// refuses it), and the engine then loads the model there and transcribes a
// recording of 8 seconds of noise. The kernel ends a process that outgrows
// its group, so an estimate or a margin too small ends this one. What the
// weighing says the model needs is at most twice what the load and the job
// took at their peak.
void runAtTheLeastMemoryThatAcceptsIt(const MemoryGroup &group, const fs::path &speech)
{
    ProcessSettings::useOneArena();
    group.join();
    OrvanePrograms::install();
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    const std::vector<float> window = [] {
        std::mt19937 generator(5);
        std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
        std::vector<float> samples(8 * 16000);
        for (float &sample : samples)
            sample = noise(generator);
        return samples;
    }();
    // What the process holds already: a limit well within what the machine
    // can give, less the room the group leaves below it.
    // (In whole MiB: the kernel keeps a limit in whole pages.)
    // The group keeps the limit its last job set: the machine's memory first.
    group.setLimit(MemoryBudget::current().machineBytes / mebibyte * mebibyte);
    const std::uint64_t roomy = MemoryBudget::current().availableBytes / 2 / mebibyte * mebibyte;
    group.setLimit(roomy);
    const MemoryBudget before = MemoryBudget::current();
    ASSERT_EQ(before.groupLimitBytes, roomy);
    const std::uint64_t held = roomy - before.availableBytes;
    const std::uint64_t required = ModelSet::requiredBytes(ModelSet::neededBytes(SpeechModelSet::places(ModelFolder::open(speech))));
    ASSERT_LT(held + required, roomy);
    const std::uint64_t least = (held + required + mebibyte - 1) / mebibyte;

    group.setLimit((least - 1) * mebibyte);
    const std::optional<ModelSet::Refusal> refused = SpeechModelSet::refusal(speech, MemoryBudget::current());
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind, ModelSet::Refusal::Kind::memory) << refused->reason;

    // What the process takes between that look and the load's own may ask
    // for a MiB or two more, as a job would wait for them.
    const double baseKiB = ProcessMemory::startPeak();
    OrvaneConfig config;
    config.modelFolder = ModelFolder::open(speech);
    config.download = false;
    std::unique_ptr<Orvane> orvane;
    std::uint64_t limit = least;
    for (; !orvane && limit < least + 4; ++limit) {
        group.setLimit(limit * mebibyte);
        try {
            orvane = Orvane::create(config);
        } catch (const MLModelError &tooLarge) {
            ASSERT_EQ(tooLarge.kind(), MLModelError::Kind::tooLarge) << tooLarge.what();
        }
    }
    ASSERT_NE(orvane, nullptr) << "refused up to " << limit << " MiB";
    {
        const ProcessSettings::LargeBufferHeap heap;
        const auto results = orvane->transcribe(std::vector<std::vector<float>>{window});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].has_value());
    }
    const auto peak = std::uint64_t((ProcessMemory::statusKiB("VmHWM") - baseKiB) * 1024);
    EXPECT_LE(required, 2 * peak) << "peak " << peak << " bytes";
}

} // namespace

TEST(ModelSetTest, FoldersThatDisagreeAreRefusedInOneLineBeforeAnyWeightIsRead)
{
    runInOwnProcess(refuseDisagreeingModels);
}

TEST(ModelSetTest, ModelsAtTheirBoundsAreRefusedBelowTheirEstimateAndRunWithinIt)
{
    runInOwnProcess(holdModelsAtTheirBounds);
}

// A model accepted at the least memory that accepts it runs its job to the
// end there, job after job, each in a process of its own as after a
// restart: in a memory group of the case's own process, which a process may
// make where it runs as root (the case skips elsewhere). The models have
// the most heads the encoder allows below its width's bound: a narrow one of
// one layer, and one of width 512 with 4 layers, whose attention over 32
// heads is most of what its runs take.
TEST(ModelSetTest, AModelAcceptedAtTheLeastMemoryThatAcceptsItRunsItsJobToTheEnd)
{
    // The case's own process finds the group its test made named in its environment.
    const bool inCase = std::getenv(memoryGroupVariable) != nullptr;
    std::string failure;
    const std::optional<MemoryGroup> made = inCase ? std::nullopt : MemoryGroup::make(&failure);
    if (!inCase && !made)
        GTEST_SKIP() << failure;
    std::optional<ScopedEnvironment> named;
    if (made)
        named.emplace(memoryGroupVariable, made->folder().string());
    OrvaneFixtureSize narrow = OrvaneFixtureSize::programTiny();
    narrow.encoderLayers = 1;
    narrow.encoderHeads = 32;
    OrvaneFixtureSize wide = OrvaneFixtureSize::programTiny();
    wide.encoderWidth = 512;
    wide.encoderLayers = 4;
    wide.encoderHeads = 32;
    wide.kvCacheEmbedDim = 4 * 512;
    const struct
    {
        const char *what;
        OrvaneFixtureSize size;
        int jobs;
    } models[] = {{"width 64, 1 layer, 32 heads", narrow, 1}, {"width 512, 4 layers, 32 heads", wide, 3}};
    for (const auto &model : models) {
        for (int job = 0; job < model.jobs; ++job) {
            SCOPED_TRACE(std::string(model.what) + ", job " + std::to_string(job + 1));
            runInOwnProcess([size = model.size] {
                TemporaryDirectory dir;
                OrvaneFixture::writeProgramSpeechModelFolder(dir.path() / "speech", size, {1, 2, 3},
                                                             FixtureTokenizerSize::small);
                runAtTheLeastMemoryThatAcceptsIt(MemoryGroup::at(std::getenv(memoryGroupVariable)), dir.path() / "speech");
            });
        }
    }
}

// A model is weighed with what the process's loaded models of the same
// folders hold counted as free: loading them again replaces those, so a
// model in use is never refused for the memory it holds itself.
TEST(ModelSetTest, TheBytesALoadedModelHoldsCountForItsOwnFolders)
{
    OrvanePrograms::install();
    TemporaryDirectory dir;
    OrvaneFixture::writeProgramSpeechModelFolder(dir.path() / "speech", OrvaneFixtureSize::programTiny(), {1, 2, 3},
                                                 FixtureTokenizerSize::small);
    const fs::path decoder = dir.path() / "speech" / "TextDecoder.mlmodelc";
    const ModelFolder::Inspection inspection = ModelFolder::inspect(decoder, std::string("TextDecoder"));
    const std::vector<ModelSet::Place> places{{"TextDecoder", ConfinedFolder(decoder)}};
    const std::uint64_t required = ModelSet::requiredBytes(inspection.tensorBytes + inspection.runtimeBytes);
    const MemoryBudget tight = budgetOf(required - inspection.tensorBytes / 2);
    ASSERT_TRUE(ModelSet::refusal(places, {}, tight).has_value());
    {
        const std::shared_ptr<MLModel> loaded = MLModel::load(decoder);
        EXPECT_EQ(MLModel::heldBytes(decoder), inspection.tensorBytes);
        EXPECT_EQ(MLModel::heldBytes(dir.path() / "speech" / "." / "TextDecoder.mlmodelc/"), inspection.tensorBytes);
        EXPECT_EQ(ModelSet::refusal(places, {}, tight).has_value(), false);
    }
    EXPECT_EQ(MLModel::heldBytes(decoder), 0u);
    EXPECT_TRUE(ModelSet::refusal(places, {}, tight).has_value());
}

// The speaker models are checked together too: each in its own place, and
// the two against the memory there is, before either is read.
TEST(ModelSetTest, SpeakerModelsAreCheckedTogetherBeforeEitherIsRead)
{
    TemporaryDirectory dir;
    DiarizerTestModels::writeProgramModels(dir.path());
    const fs::path segmentation = dir.path() / ModelNames::Diarizer::segmentationFile;
    const fs::path embedding = dir.path() / ModelNames::Diarizer::embeddingFile;
    EXPECT_EQ(SpeakerModelSet::refusal(segmentation, embedding, plenty).has_value(), false);

    const std::optional<ModelSet::Refusal> swapped = SpeakerModelSet::refusal(embedding, segmentation, plenty);
    ASSERT_TRUE(swapped.has_value());
    EXPECT_EQ(swapped->reason, "the model at " + embedding.string() +
                                   " cannot be loaded: it names the program SpeakerEmbedding, where its place runs "
                                   "SpeakerSegmentation");
    EXPECT_EQ(swapped->program, "SpeakerSegmentation");

    // A speaker model's folder that is a link to a copy outside is refused
    // as one that may load later, naming its place; nothing outside is read.
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    fs::rename(embedding, outside / "copy.mlmodelc");
    fs::create_directory_symlink(outside / "copy.mlmodelc", embedding);
    {
        ReadWatch watch(outside);
        const std::optional<ModelSet::Refusal> linked = SpeakerModelSet::refusal(segmentation, embedding, plenty);
        ASSERT_TRUE(linked.has_value());
        EXPECT_EQ(linked->errorKind, MLModelError::Kind::unreachable);
        EXPECT_EQ(linked->program, "SpeakerEmbedding");
        EXPECT_EQ(linked->reason, "the model at " + embedding.string() + " cannot be loaded: " +
                                      ModelNames::Diarizer::embeddingFile + " is a link, not a folder");
        try {
            DiarizerModels::load(segmentation, embedding, std::nullopt, plenty);
            ADD_FAILURE() << "loaded";
        } catch (const MLModelError &refused) {
            EXPECT_EQ(refused.kind(), MLModelError::Kind::unreachable);
        }
        EXPECT_EQ(watch.reads(), std::vector<std::string>{});
    }
    fs::remove(embedding);
    fs::rename(outside / "copy.mlmodelc", embedding);

    const std::optional<ModelSet::Refusal> large = SpeakerModelSet::refusal(segmentation, embedding, budgetOf(1000));
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(large->kind, ModelSet::Refusal::Kind::memory);
    try {
        DiarizerModels::load(segmentation, embedding, std::nullopt, budgetOf(1000));
        ADD_FAILURE() << "loaded";
    } catch (const MLModelError &refused) {
        EXPECT_EQ(refused.kind(), MLModelError::Kind::tooLarge);
        EXPECT_EQ(refused.what(), large->reason);
    }
}

// A model of a published size (base: width 512, 6 layers, 8 heads, a
// vocabulary of 51865), written as the converter writes one, passes the
// whole check against what this machine can give, loads, and runs.
TEST(ModelSetTest, ABaseSizedModelStillLoadsAndRuns)
{
    TemporaryDirectory dir;
    OrvaneFixtureSize size = OrvaneFixtureSize::base();
    size.vocabularySize = 51865;
    const fs::path folder = dir.path() / "base";
    OrvaneFixture::writeProgramSpeechModelFolder(folder, size, {50259, 50359, 50364, 464, 50257}, FixtureTokenizerSize::small);
    const std::optional<ModelSet::Refusal> refusal = SpeechModelSet::refusal(folder, MemoryBudget::current());
    EXPECT_FALSE(refusal.has_value()) << refusal->reason;

    OrvaneConfig config;
    config.modelFolder = ModelFolder::open(folder);
    config.load = true;
    config.download = false;
    const std::unique_ptr<Orvane> orvane = Orvane::create(config);
    ASSERT_EQ(orvane->modelState(), ModelState::loaded);
    const auto *encoder = dynamic_cast<WhisperMLModel *>(orvane->audioEncoder().get());
    ASSERT_NE(encoder, nullptr);
    const MLMultiArray mel({1, 80, 1, 3000}, MLMultiArrayDataType::float32);
    const auto output = encoder->model()->prediction(MLDictionaryFeatureProvider({{"melspectrogram_features", MLFeatureValue(mel)}}));
    EXPECT_EQ(output->featureValue("encoder_output_embeds")->multiArrayValue()->shape(), (std::vector<std::int64_t>{1, 512, 12, 1500}));
}
