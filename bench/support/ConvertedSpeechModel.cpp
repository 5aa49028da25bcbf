#include "ConvertedSpeechModel.h"

#include "Orvane/Core/AudioEncoder.h"
#include "Orvane/Core/FeatureExtractor.h"
#include "Orvane/Core/TextDecoder.h"
#include "Orvane/Utilities/ModelUtilities.h"
#include "Support/ConverterScripts.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace ConvertedSpeechModel {

namespace {

// A finished run: whether it succeeded, with what it said on error in `why`.
bool succeeded(const ToolRun &run, std::string *why)
{
    if (why)
        *why = run.err;
    return run.exitCode == 0;
}

} // namespace

fs::path fixtureRoot()
{
    return fs::path(LUMORA_BENCH_DATA_DIR) / "speech-converter";
}

fs::path checkpoint()
{
    return fixtureRoot() / "checkpoint/model.pt";
}

bool makeCheckpoint(std::string *why)
{
    if (fs::exists(checkpoint()))
        return true;
    const fs::path partial = fixtureRoot() / "checkpoint.partial";
    fs::create_directories(fixtureRoot());
    fs::remove_all(partial);
    if (!succeeded(runSupportScript("speech_reference.py", {"make", pathArgument(partial), "--size", "base"},
                                    std::chrono::hours(1)),
                   why))
        return false;
    fs::rename(partial, checkpoint().parent_path());
    return true;
}

ToolRun convert(const QProcessEnvironment &environment)
{
    const fs::path root = fixtureRoot();
    return runConverter("convert-speech-model",
                        {pathArgument(checkpoint()), pathArgument(root / "checkpoint/vocabulary.tiktoken"), "--models-dir",
                         pathArgument(root / "models"), "--replace"},
                        environment, std::chrono::hours(1));
}

std::optional<fs::path> modelFolder(std::string *why)
{
    const fs::path folder = fixtureRoot() / "models/openai_whisper-base.en";
    // A folder kept from a converter that wrote programs into it has no weights file; it is converted again.
    if (fs::exists(folder / "config.json") && fs::exists(folder / "MelSpectrogram.mlmodelc/weights.safetensors"))
        return folder;
    if (!makeCheckpoint(why) || !succeeded(convert(), why))
        return std::nullopt;
    return folder;
}

DecodingOptions greedyTokens(int tokens)
{
    DecodingOptions options;
    options.withoutTimestamps = true;
    options.sampleLength = tokens;
    options.temperatureFallbackCount = 0;
    options.compressionRatioThreshold.reset();
    options.logProbThreshold.reset();
    options.firstTokenLogProbThreshold.reset();
    options.noSpeechThreshold.reset();
    return options;
}

Loaded load(const fs::path &folder)
{
    Loaded loaded{std::make_shared<FeatureExtractor>(), std::make_shared<AudioEncoder>(), std::make_shared<TextDecoder>(), nullptr};
    loaded.mel->loadModel(folder / "MelSpectrogram.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    loaded.encoder->loadModel(folder / "AudioEncoder.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    loaded.decoder->loadModel(folder / "TextDecoder.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    loaded.decoder->setIsModelMultilingual(loaded.decoder->logitsSize() != 51864);
    loaded.tokenizer = ModelUtilities::loadTokenizer(
        ModelUtilities::detectVariant(*loaded.decoder->logitsSize(), *loaded.encoder->embedSize()), fixtureRoot() / "hub", {folder});
    loaded.decoder->setTokenizer(loaded.tokenizer);
    return loaded;
}

} // namespace ConvertedSpeechModel
