// What a model's run really takes against what the weighing estimates for
// it, over the extremes the programs' statements allow: attention heads at
// their bound, decoder layers, vocabulary and context at theirs, the speaker
// models at theirs, and models of the published sizes for comparison.
//
// Each case runs in a child process of its own: the child brings in the
// runtime with a model of next to nothing, takes its resident size then as
// its base, loads every folder of the case together (as a job does) and runs
// each model once on inputs of its declared shapes (the decoder at the last
// position of its context), then runs the job itself (the speech engine over
// a 30-second window, or a diarization of a minute), and reports its
// resident peak above that base.
// The goal: peak ≤ estimate, that is the job stays within the estimate plus
// the process's base, so that a model the weighing lets in is never killed.
#include "Orvane/Core/Orvane.h"
#include "Orvane/Core/OrvanePrograms.h"
#include "Orvane/Core/SpeechModelSet.h"
#include "Platform/ML/MLDictionaryFeatureProvider.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/ModelFolder.h"
#include "Sonexa/Diarizer/Core/DiarizerConfig.h"
#include "Sonexa/Diarizer/Core/DiarizerManager.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Sonexa/ModelNames.h"
#include "Sonexa/Shared/SonexaPrograms.h"
#include "Sonexa/Shared/SpeakerModelSet.h"
#include "Support/DiarizerTestModels.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"
#include "Support/ProcessMemory.h"

#include "ChildProgram.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>


namespace fs = std::filesystem;

namespace {

constexpr const char *childFlag = "--run-case";
// The decoder's last position: its caches full.
constexpr std::int32_t lastPosition = 223;

fs::path benchRoot()
{
    return fs::temp_directory_path() / "lumora-bench-working-memory";
}

struct Case
{
    const char *name;
    // Writes the case's folders under the given one.
    std::function<void(const fs::path &)> write;
    // The case's places, as the weighing takes them.
    std::function<std::vector<ModelSet::Place>(const fs::path &)> places;
};

std::vector<ModelSet::Place> speakerPlaces(const fs::path &folder)
{
    return SpeakerModelSet::places(folder / ModelNames::Diarizer::segmentationFile, folder / ModelNames::Diarizer::embeddingFile);
}

void writeSpeech(const fs::path &folder, const OrvaneFixtureSize &size)
{
    OrvaneFixture::writeProgramSpeechModelFolder(folder, size, {50257}, FixtureTokenizerSize::small);
}

std::vector<Case> cases()
{
    const auto speech = [](const fs::path &folder) { return SpeechModelSet::places(ModelFolder::open(folder)); };
    return {
        {"speech, base sizes (width 512, 6+6 layers, 8 heads)",
         [](const fs::path &folder) {
             OrvaneFixtureSize size = OrvaneFixtureSize::base();
             size.vocabularySize = 51865;
             writeSpeech(folder, size);
         },
         speech},
        {"speech, heads at their bound (width 64, 32 heads)",
         [](const fs::path &folder) {
             OrvaneFixtureSize size = OrvaneFixtureSize::programTiny();
             size.encoderLayers = 1;
             size.encoderHeads = 32;
             writeSpeech(folder, size);
         },
         speech},
        {"speech, decoder layers, words and context at their bounds (width 64, 1 head)",
         [](const fs::path &folder) {
             OrvaneFixtureSize size = OrvaneFixtureSize::programTiny();
             size.encoderLayers = 1;
             size.kvCacheEmbedDim = 64 * 64;
             size.vocabularySize = 103732;
             writeSpeech(folder, size);
         },
         speech},
        {"speaker models, published sizes",
         [](const fs::path &folder) { DiarizerTestModels::writeProgramModels(folder); }, speakerPlaces},
        {"speaker models at their bounds (3 rows, as the diarizer sends)",
         [](const fs::path &folder) {
             DiarizerTestModels::ProgramModelSizes sizes;
             sizes.lstmLayers = 8;
             sizes.lstmUnits = 256;
             sizes.linearUnits = 256;
             sizes.channels = 64;
             sizes.blocks[0] = 6;
             sizes.blocks[1] = 8;
             sizes.blocks[2] = 12;
             sizes.blocks[3] = 6;
             sizes.embeddingSize = 512;
             DiarizerTestModels::writeProgramModels(folder, sizes);
         },
         speakerPlaces},
    };
}

// An input of the feature's declared shape: small noise for values, the
// decoder's last position for its cache length, 0 for other whole numbers,
// masks of ones.
MLMultiArray inputFor(const std::string &name, const MLFeatureDescription &feature, std::mt19937 &generator)
{
    MLMultiArray array(feature.shape, feature.dataType);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    if (feature.dataType == MLMultiArrayDataType::int32) {
        std::fill_n(array.data<std::int32_t>(), array.count(), name == "cache_length" ? lastPosition : 0);
    } else if (feature.dataType == MLMultiArrayDataType::float32) {
        float *values = array.data<float>();
        for (std::int64_t i = 0; i < array.count(); ++i)
            values[i] = name == "mask" ? 1.0f : noise(generator);
    }
    return array;
}

// Loads every folder, then runs each model once while all stay loaded.
void runModels(const std::vector<fs::path> &folders)
{
    std::vector<std::shared_ptr<MLModel>> models;
    for (const fs::path &folder : folders)
        models.push_back(MLModel::load(folder));
    std::mt19937 generator(3);
    for (const std::shared_ptr<MLModel> &model : models) {
        std::map<std::string, MLFeatureValue> inputs;
        for (const auto &[name, feature] : model->modelDescription().inputDescriptionsByName)
            inputs.emplace(name, MLFeatureValue(inputFor(name, feature, generator)));
        model->prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    }
}

// Runs the job the folders serve, as Lumora runs it: the speech engine over
// a 30-second window of noise, or a diarization of a minute of it.
void runJob(const std::vector<fs::path> &folders)
{
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> samples(std::size_t(60 * 16000));
    for (float &sample : samples)
        sample = noise(generator);
    if (folders.front().filename() == "MelSpectrogram.mlmodelc") {
        OrvaneConfig config;
        config.modelFolder = ModelFolder::open(folders.front().parent_path());
        config.download = false;
        const std::unique_ptr<Orvane> orvane = Orvane::create(config);
        samples.resize(480000);
        orvane->transcribe(std::vector<std::vector<float>>{samples});
        return;
    }
    DiarizerManager manager(DiarizerConfig::defaultConfig());
    manager.initialize(DiarizerModels::load(folders.at(0), folders.at(1)));
    manager.performCompleteDiarization(samples);
}

// The child: the runtime brought in by a model of next to nothing, then the
// case's folders, run alone and then as their job; prints the base and the
// peak above it, in KiB.
int runCase(const std::vector<fs::path> &folders)
{
    OrvanePrograms::install();
    SonexaPrograms::install();
    runModels({benchRoot() / "warm" / "MelSpectrogram.mlmodelc"});
    const double base = ProcessMemory::startPeak();
    runModels(folders);
    runJob(folders);
    std::printf("%.0f %.0f\n", base, ProcessMemory::statusKiB("VmHWM") - base);
    return 0;
}

struct Measured
{
    double baseKiB = 0;
    double peakKiB = 0;
};

std::optional<Measured> measureInChild(char *program, const std::vector<ModelSet::Place> &places)
{
    std::vector<std::string> words{program, childFlag};
    for (const ModelSet::Place &place : places)
        words.push_back(place.folder.path().string());
    const ChildProgramRun child = runChildProgram(std::move(words));
    if (!child.started)
        return std::nullopt;
    const int status = child.status;
    const std::string &said = child.output;
    Measured measured;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(said.c_str(), "%lf %lf", &measured.baseKiB, &measured.peakKiB) != 2)
        return std::nullopt;
    return measured;
}

// The weighing's estimate for the places: their tensors and their runs.
double estimateMB(const std::vector<ModelSet::Place> &places)
{
    return double(ModelSet::neededBytes(places)) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::string(argv[1]) == childFlag)
        return runCase(std::vector<fs::path>(argv + 2, argv + argc));

    OrvanePrograms::install();
    SonexaPrograms::install();
    const fs::path warm = benchRoot() / "warm";
    if (!fs::exists(warm / "MelSpectrogram.mlmodelc")) {
        OrvaneFixtureSize size = OrvaneFixtureSize::programTiny();
        size.melBins = 1;
        writeSpeech(warm, size);
    }
    std::printf("%-80s %12s %12s %10s %s\n", "case", "estimate MB", "peak MB", "base MB", "peak <= estimate");
    int failures = 0;
    const std::vector<Case> all = cases();
    for (std::size_t index = 0; index < all.size(); ++index) {
        const Case &c = all[index];
        const fs::path folder = benchRoot() / std::to_string(index);
        fs::remove_all(folder);
        c.write(folder);
        const std::vector<ModelSet::Place> places = c.places(folder);
        const double estimate = estimateMB(places);
        const std::optional<Measured> measured = measureInChild(argv[0], places);
        if (!measured) {
            std::printf("%-80s %12.1f %12s\n", c.name, estimate, "(the run failed)");
            ++failures;
            continue;
        }
        const double peak = measured->peakKiB * 1024 / 1e6;
        const bool within = peak <= estimate;
        failures += within ? 0 : 1;
        std::printf("%-80s %12.1f %12.1f %10.1f %s\n", c.name, estimate, peak, measured->baseKiB * 1024 / 1e6,
                    within ? "yes" : "NO");
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
