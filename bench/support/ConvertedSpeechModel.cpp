#include "ConvertedSpeechModel.h"

#include "Orvane/Core/AudioEncoder.h"
#include "Orvane/Core/FeatureExtractor.h"
#include "Orvane/Core/TextDecoder.h"
#include "Orvane/Utilities/ModelUtilities.h"

#include <QProcess>

#include <cmath>
#include <cstdint>

namespace fs = std::filesystem;

namespace ConvertedSpeechModel {

namespace {

const fs::path source = fs::path(LUMORA_SOURCE_DIR);

} // namespace

bool runTool(const std::string &program, const std::vector<std::string> &arguments, std::string *err,
             const std::vector<std::pair<std::string, std::string>> &environment)
{
    QProcess process;
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : environment)
        variables.insert(QString::fromStdString(name), QString::fromStdString(value));
    process.setProcessEnvironment(variables);
    QStringList list;
    for (const std::string &argument : arguments)
        list << QString::fromStdString(argument);
    process.start(QString::fromStdString(program), list);
    if (!process.waitForStarted(10'000) || !process.waitForFinished(3'600'000))
        return false;
    if (err)
        *err = process.readAllStandardError().toStdString();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

fs::path fixtureRoot()
{
    return fs::path(LUMORA_BENCH_DATA_DIR) / "speech-converter";
}

fs::path checkpoint()
{
    return fixtureRoot() / "checkpoint/model.pt";
}

std::optional<fs::path> modelFolder(std::string *why)
{
    const fs::path root = fixtureRoot();
    const fs::path folder = root / "models/openai_whisper-base.en";
    if (fs::exists(folder / "config.json"))
        return folder;
    fs::create_directories(root);
    if (!fs::exists(checkpoint())) {
        fs::remove_all(root / "checkpoint.partial");
        if (!runTool("/usr/bin/python3", {(source / "tests/Support/speech_reference.py").string(), "make",
                                          (root / "checkpoint.partial").string(), "--size", "base"}, why))
            return std::nullopt;
        fs::rename(root / "checkpoint.partial", root / "checkpoint");
    }
    if (!runTool((source / "scripts/convert-speech-model").string(),
                 {checkpoint().string(), (root / "checkpoint/vocabulary.tiktoken").string(), "--models-dir",
                  (root / "models").string(), "--replace"}, why))
        return std::nullopt;
    return folder;
}

std::vector<float> window()
{
    std::vector<float> samples(480'000);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000.0;
        const double pitch = 140.0 + 40.0 * std::sin(0.7 * t);
        double value = 0;
        for (int harmonic = 1; harmonic <= 4; ++harmonic)
            value += 0.08 / harmonic * std::sin(2 * M_PI * pitch * harmonic * t);
        state = state * 1664525u + 1013904223u;
        value += 0.01 * (double(state >> 8) / double(1u << 24) - 0.5);
        samples[i] = float(value);
    }
    return samples;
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
