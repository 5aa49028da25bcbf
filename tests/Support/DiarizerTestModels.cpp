#include "Support/DiarizerTestModels.h"

#include "Platform/ML/MLModelWriter.h"

#include <cmath>
#include <fstream>
#include <iterator>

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
                    "    return {'segments': scores.unsqueeze(0) + work.mean() * 0.0}\n");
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
                  "    return {'embedding': 8.0 * torch.exp(-(distance * distance) / 4.0)}\n");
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
