#include "Support/DiarizerTestModels.h"

#include "Support/MLModelWriter.h"
#include "Support/TestArrays.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;

namespace DiarizerTestModels {

namespace {

const std::string segmentationFile = "pyannote_segmentation.mlmodelc";
const std::string embeddingFile = "wespeaker_v2.mlmodelc";

MLFeatureDescription feature(const std::string &name, std::vector<std::int64_t> shape)
{
    return MLFeatureDescription{name, MLMultiArrayDataType::float32, std::move(shape)};
}

std::string readAll(const fs::path &file)
{
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

} // namespace

void writeSegmentationModel(const fs::path &folder, ModelCost cost)
{
    // The products feed the answer (times zero), so that the runtime cannot drop them.
    const std::string work = cost == ModelCost::light ? "    work = torch.zeros(1)\n"
                                                      : "    work = torch.ones(1024, 1024) / 1024.0\n"
                                                        "    for _ in range(4):\n"
                                                        "        work = torch.tanh(torch.mm(work, work))\n";
    MLModelWriter writer;
    writer.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                  + work +
                  "    audio = inputs['audio'].reshape(-1)\n"
                  "    codes = audio[0:" + std::to_string(frameHop * frameCount) + ":" + std::to_string(frameHop)
                  + "] * 8.0\n"
                    "    classes = torch.arange(7).float()\n"
                    "    scores = -(classes.unsqueeze(0) - codes.unsqueeze(1)) ** 2\n"
                    "    return {'segments': scores.unsqueeze(0) * self.gain + work.mean() * 0.0}\n");
    writer.addBuffer("gain", filled({1}, 1.0f));
    writer.setDescription(MLModelDescription{{{"audio", feature("audio", {1, 1, chunkSamples})}},
                                             {{"segments", feature("segments", {1, frameCount, 7})}}});
    writer.saveCompiledModel(folder);
}

void writeEmbeddingModel(const fs::path &folder)
{
    MLModelWriter writer;
    writer.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                  "    mask = inputs['mask']\n"
                  "    codes = inputs['waveform'][:, 1::" + std::to_string(frameHop) + "][:, :mask.size(1)]\n"
                  "    weight = mask.sum(1).clamp_min(1e-6)\n"
                  "    voice = (codes * mask).sum(1) / weight * 64.0\n"
                  "    positions = torch.arange(256).float()\n"
                  "    distance = positions.unsqueeze(0) - 16.0 * voice.unsqueeze(1)\n"
                  "    return {'embedding': 8.0 * self.gain * torch.exp(-(distance * distance) / 4.0)}\n");
    writer.addBuffer("gain", filled({1}, 1.0f));
    writer.setDescription(MLModelDescription{
        {{"waveform", feature("waveform", {3, chunkSamples})}, {"mask", feature("mask", {3, frameCount})}},
        {{"embedding", feature("embedding", {3, 256})}}});
    writer.saveCompiledModel(folder);
}

void writeModels(const fs::path &folder, ModelCost cost)
{
    writeSegmentationModel(folder / segmentationFile, cost);
    writeEmbeddingModel(folder / embeddingFile);
}

namespace {

using Shape = std::vector<std::int64_t>;

// Batch norms of `count` x [weight, bias, running mean, running variance]
// that change nothing: ones, zeros, zeros, ones.
MLMultiArray plainNorms(std::int64_t count, std::int64_t channels)
{
    MLMultiArray norms({count, 4, channels}, MLMultiArrayDataType::float32);
    for (std::int64_t n = 0; n < count; ++n) {
        std::fill_n(norms.data<float>() + (n * 4) * channels, channels, 1.0f);
        std::fill_n(norms.data<float>() + (n * 4 + 3) * channels, channels, 1.0f);
    }
    return norms;
}

} // namespace

void writeProgramModels(const fs::path &folder)
{
    writeProgramModels(folder, ProgramModelSizes{});
}

void writeProgramModels(const fs::path &folder, const ProgramModelSizes &sizes)
{
    std::mt19937 generator(7);
    const std::int64_t units = sizes.lstmUnits, layers = sizes.lstmLayers, linear = sizes.linearUnits;

    MLModelWriter segmentation;
    segmentation.setProgram("SpeakerSegmentation");
    segmentation.addBuffer("wav_norm_w", filled({1}, 1.0f));
    segmentation.addBuffer("wav_norm_b", filled({1}, 0.0f));
    segmentation.addBuffer("sinc", randomArray({80, 1, 251}, generator, 0.05f));
    segmentation.addBuffer("conv1_w", randomArray({60, 80, 5}, generator, 0.05f));
    segmentation.addBuffer("conv1_b", filled({60}, 0.0f));
    segmentation.addBuffer("conv2_w", randomArray({60, 60, 5}, generator, 0.05f));
    segmentation.addBuffer("conv2_b", filled({60}, 0.0f));
    for (const auto &[norm, channels] : {std::pair{"norm0", 80}, std::pair{"norm1", 60}, std::pair{"norm2", 60}}) {
        segmentation.addBuffer(std::string(norm) + "_w", filled({channels}, 1.0f));
        segmentation.addBuffer(std::string(norm) + "_b", filled({channels}, 0.0f));
    }
    segmentation.addBuffer("lstm_w_ih_first", randomArray({2, 4 * units, 60}, generator, 0.05f));
    segmentation.addBuffer("lstm_w_ih", randomArray({layers - 1, 2, 4 * units, 2 * units}, generator, 0.05f));
    segmentation.addBuffer("lstm_w_hh", randomArray({layers, 2, 4 * units, units}, generator, 0.05f));
    segmentation.addBuffer("lstm_b_ih", filled({layers, 2, 4 * units}, 0.0f));
    segmentation.addBuffer("lstm_b_hh", filled({layers, 2, 4 * units}, 0.0f));
    segmentation.addBuffer("linear0_w", randomArray({linear, 2 * units}, generator, 0.05f));
    segmentation.addBuffer("linear0_b", filled({linear}, 0.0f));
    segmentation.addBuffer("linear1_w", randomArray({linear, linear}, generator, 0.05f));
    segmentation.addBuffer("linear1_b", filled({linear}, 0.0f));
    // Unless asked otherwise, every frame scores best as no speaker, so that
    // the embedding, whose calls cost seconds on a busy machine, runs on no
    // chunk: each call the diarization makes stays as short as a real
    // segmentation's.
    segmentation.addBuffer("classifier_w", filled({7, linear}, 0.0f));
    MLMultiArray classes = filled({7}, 0.0f);
    classes.data<float>()[sizes.firstSpeakerTalks ? 1 : 0] = 10.0f;
    segmentation.addBuffer("classifier_b", classes);
    segmentation.setDescription(MLModelDescription{{{"audio", feature("audio", {1, 1, chunkSamples})}},
                                                   {{"segments", feature("segments", {1, frameCount, 7})}}});
    segmentation.saveCompiledModel(folder / segmentationFile);

    MLModelWriter embedding;
    embedding.setProgram("SpeakerEmbedding");
    MLMultiArray window({400}, MLMultiArrayDataType::float32);
    for (int i = 0; i < 400; ++i)
        window.data<float>()[i] = float(0.54 - 0.46 * std::cos(2.0 * M_PI * i / 399.0));
    embedding.addBuffer("window", window);
    embedding.addBuffer("banks", filled({257, 80}, 1.0f / 257.0f));
    const std::int64_t first = sizes.channels, rows = sizes.rows;
    embedding.addBuffer("conv1", randomArray({first, 1, 3, 3}, generator, 0.1f));
    const MLMultiArray stem = plainNorms(1, first);
    embedding.addBuffer("bn1", MLMultiArray::view(stem, 0, {4, first}, {first, 1}));
    std::int64_t inputs = first;
    for (int stage = 0; stage < 4; ++stage) {
        const std::int64_t channels = first << stage, count = sizes.blocks[stage];
        const std::string name = "layer" + std::to_string(stage + 1);
        embedding.addBuffer(name + "_first_conv1", randomArray({channels, inputs, 3, 3}, generator, 0.05f));
        embedding.addBuffer(name + "_conv1", randomArray({count - 1, channels, channels, 3, 3}, generator, 0.05f));
        embedding.addBuffer(name + "_conv2", randomArray({count, channels, channels, 3, 3}, generator, 0.05f));
        embedding.addBuffer(name + "_bn1", plainNorms(count, channels));
        embedding.addBuffer(name + "_bn2", plainNorms(count, channels));
        if (stage > 0) {
            embedding.addBuffer(name + "_shortcut", randomArray({channels, inputs, 1, 1}, generator, 0.05f));
            const MLMultiArray norms = plainNorms(1, channels);
            embedding.addBuffer(name + "_shortcut_bn", MLMultiArray::view(norms, 0, {4, channels}, {channels, 1}));
        }
        inputs = channels;
    }
    embedding.addBuffer("seg_w", randomArray({sizes.embeddingSize, 160 * first}, generator, 0.01f));
    // A talking speaker's embedding is long enough to be taken for a voice
    // whatever the network's sizes.
    embedding.addBuffer("seg_b", filled({sizes.embeddingSize}, sizes.firstSpeakerTalks ? 1.0f : 0.0f));
    embedding.setDescription(MLModelDescription{
        {{"waveform", feature("waveform", {rows, chunkSamples})}, {"mask", feature("mask", {rows, frameCount})}},
        {{"embedding", feature("embedding", {rows, sizes.embeddingSize})}}});
    embedding.saveCompiledModel(folder / embeddingFile);
}

std::map<std::string, std::string> repositoryFiles(const fs::path &scratch)
{
    writeModels(scratch);
    std::map<std::string, std::string> files;
    for (const std::string &model : {segmentationFile, embeddingFile}) {
        for (const auto &entry : fs::recursive_directory_iterator(scratch / model)) {
            if (entry.is_regular_file())
                files[model + "/" + entry.path().lexically_relative(scratch / model).generic_string()] =
                    readAll(entry.path());
        }
    }
    return files;
}

std::vector<float> voiceEmbedding(int voice)
{
    std::vector<float> embedding(256);
    for (int k = 0; k < 256; ++k) {
        const float distance = static_cast<float>(k) - 16.0f * static_cast<float>(voice);
        embedding[static_cast<std::size_t>(k)] = 8.0f * std::exp(-(distance * distance) / 4.0f);
    }
    return embedding;
}

} // namespace DiarizerTestModels
