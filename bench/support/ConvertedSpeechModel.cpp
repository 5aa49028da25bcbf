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

namespace {

// The folder of one kind of model's checkpoint and conversion under the root.
fs::path kindRoot(Decoding decoding)
{
    return decoding == Decoding::givesUp ? fixtureRoot() : fixtureRoot() / "confident";
}

} // namespace

fs::path checkpoint(Decoding decoding)
{
    return kindRoot(decoding) / "checkpoint/model.pt";
}

bool makeCheckpoint(std::string *why, Decoding decoding)
{
    if (fs::exists(checkpoint(decoding)))
        return true;
    const fs::path partial = kindRoot(decoding) / "checkpoint.partial";
    fs::create_directories(kindRoot(decoding));
    fs::remove_all(partial);
    QStringList arguments{"make", pathArgument(partial), "--size", "base"};
    if (decoding == Decoding::confident)
        arguments << "--confident";
    if (!succeeded(runSupportScript("speech_reference.py", arguments, std::chrono::hours(1)), why))
        return false;
    fs::rename(partial, checkpoint(decoding).parent_path());
    return true;
}

ToolRun convert(const QProcessEnvironment &environment, Decoding decoding)
{
    const fs::path root = kindRoot(decoding);
    return runConverter("convert-speech-model",
                        {pathArgument(checkpoint(decoding)), pathArgument(root / "checkpoint/vocabulary.tiktoken"),
                         "--models-dir", pathArgument(root / "models"), "--replace"},
                        environment, std::chrono::hours(1));
}

std::optional<fs::path> modelFolder(std::string *why, Decoding decoding)
{
    const fs::path folder = kindRoot(decoding) / "models/openai_whisper-base.en";
    // A folder kept from a converter that wrote programs into it has no weights file; it is converted again.
    if (fs::exists(folder / "config.json") && fs::exists(folder / "MelSpectrogram.mlmodelc/weights.safetensors"))
        return folder;
    if (!makeCheckpoint(why, decoding) || !succeeded(convert(QProcessEnvironment::systemEnvironment(), decoding), why))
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
        ModelUtilities::detectVariant(*loaded.decoder->logitsSize(), *loaded.encoder->embedSize()), ConfinedFolder(folder),
        loaded.decoder->logitsSize());
    loaded.decoder->setTokenizer(loaded.tokenizer);
    return loaded;
}

} // namespace ConvertedSpeechModel
