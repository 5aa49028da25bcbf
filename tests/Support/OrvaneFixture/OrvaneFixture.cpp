#include "Support/OrvaneFixture/OrvaneFixture.h"

#include "Support/MLModelWriter.h"
#include "Support/TestArrays.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using Shape = std::vector<std::int64_t>;

MLFeatureDescription feature(const std::string &name, MLMultiArrayDataType type, Shape shape)
{
    return {name, type, std::move(shape)};
}

MLModelDescription describe(std::vector<MLFeatureDescription> inputs, std::vector<MLFeatureDescription> outputs)
{
    MLModelDescription description;
    for (auto &input : inputs)
        description.inputDescriptionsByName.emplace(input.name, input);
    for (auto &output : outputs)
        description.outputDescriptionsByName.emplace(output.name, output);
    return description;
}

std::string n(std::int64_t value)
{
    return std::to_string(value);
}

// The text decoder's features: one token in, its logits and cache updates out.
MLModelDescription textDecoderDescription(const OrvaneFixtureSize &size)
{
    const Shape cache{1, size.kvCacheEmbedDim, 1, size.maxTokenContext};
    return describe(
        {feature("input_ids", MLMultiArrayDataType::int32, {1}), feature("cache_length", MLMultiArrayDataType::int32, {1}),
         feature("key_cache", MLMultiArrayDataType::float16, cache), feature("value_cache", MLMultiArrayDataType::float16, cache),
         feature("kv_cache_update_mask", MLMultiArrayDataType::int32, {1, size.maxTokenContext}),
         feature("encoder_output_embeds", MLMultiArrayDataType::float16, {1, size.encoderWidth, 1, size.encoderFrames}),
         feature("decoder_key_padding_mask", MLMultiArrayDataType::float16, {1, size.maxTokenContext})},
        {feature("logits", MLMultiArrayDataType::float16, {1, 1, size.vocabularySize}),
         feature("key_cache_updates", MLMultiArrayDataType::float16, {1, size.kvCacheEmbedDim, 1, 1}),
         feature("value_cache_updates", MLMultiArrayDataType::float16, {1, size.kvCacheEmbedDim, 1, 1}),
         feature("alignment_heads_weights", MLMultiArrayDataType::float16, {1, size.encoderFrames})});
}

// Element type 5 is half precision in the scripted source.
const char *header = "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n";

}

OrvaneFixtureSize OrvaneFixtureSize::tiny()
{
    OrvaneFixtureSize size;
    size.melBins = 8;
    size.melFrames = 30;
    size.encoderWidth = 8;
    size.encoderFrames = 10;
    size.encoderLayers = 0;
    size.kvCacheEmbedDim = 8;
    return size;
}

OrvaneFixtureSize OrvaneFixtureSize::base()
{
    return OrvaneFixtureSize();
}

OrvaneFixtureSize OrvaneFixtureSize::programTiny()
{
    OrvaneFixtureSize size;
    size.encoderWidth = 64;
    size.encoderLayers = 0;
    size.encoderHeads = 1;
    size.kvCacheEmbedDim = 64;
    return size;
}

namespace OrvaneFixture {

void writeMelSpectrogram(const std::filesystem::path &folder, const OrvaneFixtureSize &size)
{
    const std::int64_t hop = size.windowSamples / size.melFrames;
    MLModelWriter writer;
    writer.define(std::string(header) +
                  "    audio = inputs['audio'].float().reshape(-1)\n"
                  "    peak = audio.abs().max()\n"
                  "    frames = audio[:" + n(size.melFrames * hop) + "].reshape(" + n(size.melFrames) + ", " + n(hop) + ").abs().mean(1)\n"
                  "    mel = torch.cat([peak.expand(1, " + n(size.melFrames) + "), frames.unsqueeze(0).repeat(" + n(size.melBins - 1) + ", 1)], 0)\n"
                  "    return {'melspectrogram_features': mel.reshape(1, " + n(size.melBins) + ", 1, " + n(size.melFrames) + ").half()}\n");
    writer.setDescription(describe({feature("audio", MLMultiArrayDataType::float32, {size.windowSamples})},
                                   {feature("melspectrogram_features", MLMultiArrayDataType::float16, {1, size.melBins, 1, size.melFrames})}));
    writer.saveCompiledModel(folder);
}

void writeAudioEncoder(const std::filesystem::path &folder, const OrvaneFixtureSize &size, unsigned seed)
{
    if (size.melFrames % size.encoderFrames != 0)
        throw std::invalid_argument("encoder frames must divide the mel frames");
    std::mt19937 generator(seed);
    MLModelWriter writer;
    const std::string B = n(size.melBins), F = n(size.melFrames), W = n(size.encoderWidth), T = n(size.encoderFrames);
    std::string body = std::string(header) + "    mel = inputs['melspectrogram_features'].float().reshape(1, " + B + ", " + F + ")\n"
                       "    peak = mel[0, 0, 0]\n";
    if (size.encoderLayers == 0) {
        writer.addBuffer("proj", randomArray({size.encoderWidth, size.melBins}, generator, 0.1f));
        body += "    pooled = mel[0].reshape(" + B + ", " + T + ", " + n(size.melFrames / size.encoderFrames) + ").mean(2)\n"
                "    h = torch.matmul(self.proj, pooled)\n";
    } else {
        const std::int64_t width = size.encoderWidth;
        const std::int64_t heads = size.encoderHeads;
        const std::int64_t stride = size.melFrames / size.encoderFrames;
        writer.addBuffer("conv1_w", randomArray({width, size.melBins, 3}, generator, 0.05f));
        writer.addBuffer("conv1_b", filled({width}, 0.0f));
        writer.addBuffer("conv2_w", randomArray({width, width, 3}, generator, 0.02f));
        writer.addBuffer("conv2_b", filled({width}, 0.0f));
        body += "    x = torch.gelu(torch.conv1d(mel, self.conv1_w, self.conv1_b, [1], [1]))\n"
                "    x = torch.gelu(torch.conv1d(x, self.conv2_w, self.conv2_b, [" + n(stride) + "], [1]))\n"
                "    x = x[0].t().contiguous()\n";
        const std::string D = n(width / heads), H = n(heads);
        for (std::int64_t layer = 0; layer < size.encoderLayers; ++layer) {
            const std::string p = "self.l" + n(layer) + "_";
            const std::string q = "l" + n(layer) + "_";
            writer.addBuffer(q + "ln1_w", filled({width}, 1.0f));
            writer.addBuffer(q + "ln1_b", filled({width}, 0.0f));
            writer.addBuffer(q + "qkv_w", randomArray({3 * width, width}, generator, 0.02f));
            writer.addBuffer(q + "qkv_b", filled({3 * width}, 0.0f));
            writer.addBuffer(q + "out_w", randomArray({width, width}, generator, 0.02f));
            writer.addBuffer(q + "out_b", filled({width}, 0.0f));
            writer.addBuffer(q + "ln2_w", filled({width}, 1.0f));
            writer.addBuffer(q + "ln2_b", filled({width}, 0.0f));
            writer.addBuffer(q + "fc1_w", randomArray({4 * width, width}, generator, 0.02f));
            writer.addBuffer(q + "fc1_b", filled({4 * width}, 0.0f));
            writer.addBuffer(q + "fc2_w", randomArray({width, 4 * width}, generator, 0.02f));
            writer.addBuffer(q + "fc2_b", filled({width}, 0.0f));
            // The queries are scaled before the product (T x W values) rather
            // than the scores after it (H x T x T values), as converted models do.
            body += "    h = torch.layer_norm(x, [" + W + "], " + p + "ln1_w, " + p + "ln1_b, 1e-5)\n"
                    "    qkv = torch.addmm(" + p + "qkv_b, h, " + p + "qkv_w.t()).chunk(3, 1)\n"
                    "    q = (qkv[0] * " + std::to_string(1.0 / std::sqrt(double(width / heads))) + ").reshape(" + T + ", " + H + ", " + D + ").transpose(0, 1)\n"
                    "    k = qkv[1].reshape(" + T + ", " + H + ", " + D + ").permute(1, 2, 0)\n"
                    "    v = qkv[2].reshape(" + T + ", " + H + ", " + D + ").transpose(0, 1)\n"
                    "    a = torch.softmax(torch.matmul(q, k), -1)\n"
                    "    o = torch.matmul(a, v).transpose(0, 1).reshape(" + T + ", " + W + ")\n"
                    "    x = x + torch.addmm(" + p + "out_b, o, " + p + "out_w.t())\n"
                    "    h = torch.layer_norm(x, [" + W + "], " + p + "ln2_w, " + p + "ln2_b, 1e-5)\n"
                    "    h = torch.gelu(torch.addmm(" + p + "fc1_b, h, " + p + "fc1_w.t()))\n"
                    "    x = x + torch.addmm(" + p + "fc2_b, h, " + p + "fc2_w.t())\n";
        }
        body += "    h = x.t()\n";
    }
    body += "    h = torch.cat([peak.expand(1, " + T + "), h[1:]], 0)\n"
            "    return {'encoder_output_embeds': h.reshape(1, " + W + ", 1, " + T + ").half()}\n";
    writer.define(body);
    writer.setDescription(describe({feature("melspectrogram_features", MLMultiArrayDataType::float16, {1, size.melBins, 1, size.melFrames})},
                                   {feature("encoder_output_embeds", MLMultiArrayDataType::float16, {1, size.encoderWidth, 1, size.encoderFrames})}));
    writer.saveCompiledModel(folder);
}

void writeTextDecoder(const std::filesystem::path &folder, const OrvaneFixtureSize &size,
                      const std::vector<std::vector<std::int64_t>> &scripts, const std::vector<SoftStep> &softSteps)
{
    if (scripts.empty() || size.kvCacheEmbedDim < 3)
        throw std::invalid_argument("the decoder needs at least one script and a cache width of 3");
    std::size_t length = 1;
    for (const auto &script : scripts)
        length = std::max(length, script.size());
    MLMultiArray table({static_cast<std::int64_t>(scripts.size()), static_cast<std::int64_t>(length)}, MLMultiArrayDataType::int32);
    for (std::size_t s = 0; s < scripts.size(); ++s)
        for (std::size_t i = 0; i < length; ++i) {
            const std::int64_t token = scripts[s].empty() ? 0 : scripts[s][std::min(i, scripts[s].size() - 1)];
            if (token < 0 || token >= size.vocabularySize)
                throw std::invalid_argument("script token outside the vocabulary");
            table.data<std::int32_t>()[s * length + i] = static_cast<std::int32_t>(token);
        }
    if (size.vocabularySize < 1100)
        throw std::invalid_argument("the decoder needs a vocabulary of at least 1100 tokens");
    MLMultiArray soft({static_cast<std::int64_t>(scripts.size()), static_cast<std::int64_t>(length)}, MLMultiArrayDataType::int32);
    for (const SoftStep &step : softSteps) {
        if (step.script >= scripts.size() || step.position >= length)
            throw std::invalid_argument("soft step outside the scripts");
        soft.data<std::int32_t>()[step.script * length + step.position] = 1;
    }
    MLModelWriter writer;
    writer.addBuffer("scripts", table);
    writer.addBuffer("soft", soft);
    const std::string V = n(size.vocabularySize), E = n(size.kvCacheEmbedDim), W = n(size.encoderFrames);
    writer.define(std::string(header) +
                  "    peak = float(inputs['encoder_output_embeds'][0, 0, 0, 0])\n"
                  "    count = self.scripts.size(0)\n"
                  "    choice = min(max(int(peak * count), 0), count - 1)\n"
                  "    position = int(inputs['cache_length'][0])\n"
                  "    step = min(max(position, 0), self.scripts.size(1) - 1)\n"
                  "    token = int(self.scripts[choice, step])\n"
                  "    logits = torch.full([1, 1, " + V + "], -30.0, dtype=5)\n"
                  "    if int(self.soft[choice, step]) != 0:\n"
                  "        logits[0, 0, 1000:1100] = -3.0\n"
                  "    logits[0, 0, token] = 0.0\n"
                  "    update = torch.zeros([1, " + E + ", 1, 1], dtype=5)\n"
                  "    update[0, 0, 0, 0] = float(token // 256)\n"
                  "    update[0, 1, 0, 0] = float(token % 256)\n"
                  "    update[0, 2, 0, 0] = float(position)\n"
                  "    alignment = torch.zeros([1, " + W + "], dtype=5)\n"
                  "    alignment[0, position % " + W + "] = 1.0\n"
                  "    return {'logits': logits, 'key_cache_updates': update, 'value_cache_updates': -update, 'alignment_heads_weights': alignment}\n");
    writer.setDescription(textDecoderDescription(size));
    writer.saveCompiledModel(folder);
}

void writeRandomWeightTextDecoder(const std::filesystem::path &folder, const OrvaneFixtureSize &size,
                                  const std::vector<std::int64_t> &script, unsigned seed)
{
    writeRandomWeightTextDecoder(folder, size, std::vector<std::vector<std::int64_t>>{script}, seed);
}

void writeRandomWeightTextDecoder(const std::filesystem::path &folder, const OrvaneFixtureSize &size,
                                  const std::vector<std::vector<std::int64_t>> &scripts, unsigned seed)
{
    const std::int64_t width = size.encoderWidth, heads = size.encoderHeads;
    const bool scripted = !scripts.empty() && std::none_of(scripts.begin(), scripts.end(), [](const auto &s) { return s.empty(); });
    if (!scripted || width <= 0 || heads <= 0 || width % heads != 0 || size.kvCacheEmbedDim % width != 0)
        throw std::invalid_argument("the decoder needs a script, and a cache width that is a multiple of the model width");
    const std::int64_t layers = size.kvCacheEmbedDim / width;
    std::size_t length = 0;
    for (const auto &script : scripts)
        length = std::max(length, script.size());
    MLMultiArray table({static_cast<std::int64_t>(scripts.size()), static_cast<std::int64_t>(length)}, MLMultiArrayDataType::int32);
    for (std::size_t s = 0; s < scripts.size(); ++s)
        for (std::size_t i = 0; i < length; ++i) {
            const std::int64_t token = scripts[s][std::min(i, scripts[s].size() - 1)];
            if (token < 0 || token >= size.vocabularySize)
                throw std::invalid_argument("script token outside the vocabulary");
            table.data<std::int32_t>()[s * length + i] = static_cast<std::int32_t>(token);
        }
    std::mt19937 generator(seed);
    MLModelWriter writer;
    writer.addBuffer("script", table);
    writer.addBuffer("embed", randomArray({size.vocabularySize, width}, generator, 0.02f));
    writer.addBuffer("pos", randomArray({size.maxTokenContext, width}, generator, 0.01f));
    writer.addBuffer("lnf_w", filled({width}, 1.0f));
    writer.addBuffer("lnf_b", filled({width}, 0.0f));
    const std::string D = n(width), H = n(heads), Dh = n(width / heads), S = n(size.maxTokenContext), W = n(size.encoderFrames),
                      V = n(size.vocabularySize), L = n(layers), E = n(size.kvCacheEmbedDim);
    const std::string scale = std::to_string(1.0 / std::sqrt(double(width / heads)));
    std::string body = std::string(header) +
                       "    token = int(inputs['input_ids'][0])\n"
                       "    position = int(inputs['cache_length'][0])\n"
                       "    enc = inputs['encoder_output_embeds'].float().reshape(" + D + ", " + W + ").t()\n"
                       "    keys = inputs['key_cache'].float().reshape(" + L + ", " + D + ", " + S + ")\n"
                       "    values = inputs['value_cache'].float().reshape(" + L + ", " + D + ", " + S + ")\n"
                       "    mask = inputs['decoder_key_padding_mask'].float().reshape(1, 1, " + S + ")\n"
                       "    update = inputs['kv_cache_update_mask'].float().reshape(1, " + S + ")\n"
                       "    keep = 1.0 - update\n"
                       "    x = (self.embed[token] + self.pos[position % " + S + "]).reshape(1, " + D + ")\n"
                       "    new_keys: List[Tensor] = []\n"
                       "    new_values: List[Tensor] = []\n";
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        const std::string q = "d" + n(layer) + "_", p = "self." + q, l = n(layer);
        for (const char *norm : {"ln1", "ln2", "ln3"}) {
            writer.addBuffer(q + norm + "_w", filled({width}, 1.0f));
            writer.addBuffer(q + norm + "_b", filled({width}, 0.0f));
        }
        writer.addBuffer(q + "qkv_w", randomArray({3 * width, width}, generator, 0.02f));
        writer.addBuffer(q + "qkv_b", filled({3 * width}, 0.0f));
        writer.addBuffer(q + "out_w", randomArray({width, width}, generator, 0.02f));
        writer.addBuffer(q + "out_b", filled({width}, 0.0f));
        for (const char *projection : {"cq", "ck", "cv", "co"}) {
            writer.addBuffer(q + projection + "_w", randomArray({width, width}, generator, 0.02f));
            writer.addBuffer(q + projection + "_b", filled({width}, 0.0f));
        }
        writer.addBuffer(q + "fc1_w", randomArray({4 * width, width}, generator, 0.02f));
        writer.addBuffer(q + "fc1_b", filled({4 * width}, 0.0f));
        writer.addBuffer(q + "fc2_w", randomArray({width, 4 * width}, generator, 0.02f));
        writer.addBuffer(q + "fc2_b", filled({width}, 0.0f));
        body += "    h = torch.layer_norm(x, [" + D + "], " + p + "ln1_w, " + p + "ln1_b, 1e-5)\n"
                "    qkv = torch.addmm(" + p + "qkv_b, h, " + p + "qkv_w.t()).chunk(3, 1)\n"
                "    new_keys.append(qkv[1])\n"
                "    new_values.append(qkv[2])\n"
                "    k = keys[" + l + "] * keep + qkv[1].t() * update\n"
                "    v = values[" + l + "] * keep + qkv[2].t() * update\n"
                "    a = torch.softmax(torch.matmul((qkv[0] * " + scale + ").reshape(" + H + ", 1, " + Dh + "), k.reshape(" + H + ", " + Dh + ", " + S + ")) + mask, -1)\n"
                "    o = torch.matmul(a, v.reshape(" + H + ", " + Dh + ", " + S + ").transpose(1, 2)).reshape(1, " + D + ")\n"
                "    x = x + torch.addmm(" + p + "out_b, o, " + p + "out_w.t())\n"
                "    h = torch.layer_norm(x, [" + D + "], " + p + "ln2_w, " + p + "ln2_b, 1e-5)\n"
                "    cq = torch.addmm(" + p + "cq_b, h, " + p + "cq_w.t()) * " + scale + "\n"
                "    ck = torch.addmm(" + p + "ck_b, enc, " + p + "ck_w.t())\n"
                "    cv = torch.addmm(" + p + "cv_b, enc, " + p + "cv_w.t())\n"
                "    a = torch.softmax(torch.matmul(cq.reshape(" + H + ", 1, " + Dh + "), ck.reshape(" + W + ", " + H + ", " + Dh + ").permute(1, 2, 0)), -1)\n"
                "    o = torch.matmul(a, cv.reshape(" + W + ", " + H + ", " + Dh + ").transpose(0, 1)).reshape(1, " + D + ")\n"
                "    x = x + torch.addmm(" + p + "co_b, o, " + p + "co_w.t())\n"
                "    h = torch.layer_norm(x, [" + D + "], " + p + "ln3_w, " + p + "ln3_b, 1e-5)\n"
                "    h = torch.gelu(torch.addmm(" + p + "fc1_b, h, " + p + "fc1_w.t()))\n"
                "    x = x + torch.addmm(" + p + "fc2_b, h, " + p + "fc2_w.t())\n";
    }
    body += "    x = torch.layer_norm(x, [" + D + "], self.lnf_w, self.lnf_b, 1e-5)\n"
            "    computed = torch.matmul(x, self.embed.t()).reshape(1, 1, " + V + ")\n"
            "    peak = float(inputs['encoder_output_embeds'][0, 0, 0, 0])\n"
            "    choice = min(max(int(peak * self.script.size(0)), 0), self.script.size(0) - 1)\n"
            "    scripted = int(self.script[choice, min(max(position, 0), self.script.size(1) - 1)])\n"
            "    logits = torch.full([1, 1, " + V + "], -30.0)\n"
            "    logits[0, 0, scripted] = 0.0\n"
            "    logits = logits + 0.001 * torch.tanh(computed)\n"
            "    alignment = torch.zeros([1, " + W + "], dtype=5)\n"
            "    return {'logits': logits.half(), 'key_cache_updates': torch.cat(new_keys, 1).reshape(1, " + E + ", 1, 1).half(),\n"
            "            'value_cache_updates': torch.cat(new_values, 1).reshape(1, " + E + ", 1, 1).half(), 'alignment_heads_weights': alignment}\n";
    writer.define(body);
    writer.setDescription(textDecoderDescription(size));
    writer.saveCompiledModel(folder);
}

void writeTextDecoderContextPrefill(const std::filesystem::path &folder, const OrvaneFixtureSize &size)
{
    if (size.kvCacheEmbedDim < 4)
        throw std::invalid_argument("the prefill model needs a cache width of 4");
    MLModelWriter writer;
    const std::string E = n(size.kvCacheEmbedDim), P = n(size.prefillLength);
    writer.define(std::string(header) +
                  "    task = int(inputs['task'][0])\n"
                  "    language = int(inputs['language'][0])\n"
                  "    cache = torch.zeros([1, " + E + ", 1, " + P + "], dtype=5)\n"
                  "    cache[0, 0] = float(task // 256)\n"
                  "    cache[0, 1] = float(task % 256)\n"
                  "    cache[0, 2] = float(language // 256)\n"
                  "    cache[0, 3] = float(language % 256)\n"
                  "    return {'key_cache_prefill': cache, 'value_cache_prefill': -cache}\n");
    writer.setDescription(describe({feature("task", MLMultiArrayDataType::int32, {1}), feature("language", MLMultiArrayDataType::int32, {1})},
                                   {feature("key_cache_prefill", MLMultiArrayDataType::float16, {1, size.kvCacheEmbedDim, 1, size.prefillLength}),
                                    feature("value_cache_prefill", MLMultiArrayDataType::float16, {1, size.kvCacheEmbedDim, 1, size.prefillLength})}));
    writer.saveCompiledModel(folder);
}

void writeModelFolder(const std::filesystem::path &modelFolder, const OrvaneFixtureSize &size,
                      const std::vector<std::vector<std::int64_t>> &scripts)
{
    writeMelSpectrogram(modelFolder / "MelSpectrogram.mlmodelc", size);
    writeAudioEncoder(modelFolder / "AudioEncoder.mlmodelc", size);
    writeTextDecoder(modelFolder / "TextDecoder.mlmodelc", size, scripts);
    writeTextDecoderContextPrefill(modelFolder / "TextDecoderContextPrefill.mlmodelc", size);
}

namespace {

// The four models in the form Lumora's own programs run (src/Orvane/Programs),
// their tensors laid out as the converter lays them out.
void writeProgramModels(const std::filesystem::path &modelFolder, const OrvaneFixtureSize &size,
                        const std::vector<std::int64_t> &script)
{
    const std::int64_t width = size.encoderWidth, mels = size.melBins, frames = size.encoderFrames;
    const std::int64_t layers = size.encoderLayers, decoderLayers = size.kvCacheEmbedDim / width;
    if (width <= 0 || size.encoderHeads <= 0 || width % size.encoderHeads != 0 || decoderLayers < 1 ||
        size.kvCacheEmbedDim % width != 0 || size.melFrames != 2 * frames)
        throw std::invalid_argument("the programs need a width the heads divide, whole decoder layers and two mel "
                                    "frames per encoder frame");
    std::mt19937 generator(1);
    const auto stacked = [](std::int64_t count, Shape shape) {
        shape.insert(shape.begin(), count);
        return shape;
    };

    MLModelWriter mel;
    mel.setProgram("MelSpectrogram");
    MLMultiArray window({400}, MLMultiArrayDataType::float32);
    for (int i = 0; i < 400; ++i)
        window.data<float>()[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / 400.0));
    mel.addBuffer("window", window);
    mel.addBuffer("filters", filled({mels, 201}, 1.0f / 201.0f));
    mel.setDescription(describe({feature("audio", MLMultiArrayDataType::float32, {size.windowSamples})},
                                {feature("melspectrogram_features", MLMultiArrayDataType::float32, {1, mels, 1, size.melFrames})}));
    mel.saveCompiledModel(modelFolder / "MelSpectrogram.mlmodelc");

    // The transformer blocks' weights, stacked by layer: random where they
    // shape the cost (zero where `scale` is), ones for the norms' scales.
    const auto addBlocks = [&](MLModelWriter &writer, std::int64_t count, bool cross, float scale) {
        const auto norm = [&](const std::string &name) {
            writer.addBuffer(name + "_w", filled(stacked(count, {width}), 1.0f));
            writer.addBuffer(name + "_b", filled(stacked(count, {width}), 0.0f));
        };
        const auto projection = [&](const std::string &name, std::int64_t out, std::int64_t in) {
            writer.addBuffer(name + "_w", scale == 0.0f ? filled(stacked(count, {out, in}), 0.0f)
                                                        : randomArray(stacked(count, {out, in}), generator, scale));
            writer.addBuffer(name + "_b", filled(stacked(count, {out}), 0.0f));
        };
        norm("attn_ln");
        projection("qkv", 3 * width, width);
        projection("out", width, width);
        if (cross) {
            norm("cross_ln");
            projection("cross_q", width, width);
            projection("cross_out", width, width);
        }
        norm("mlp_ln");
        projection("fc1", 4 * width, width);
        projection("fc2", width, 4 * width);
    };

    const Shape encoderOutput{1, width, 2 * decoderLayers, frames};
    MLModelWriter encoder;
    encoder.setProgram("AudioEncoder");
    encoder.setParameter("heads", size.encoderHeads);
    encoder.addBuffer("conv1_w", randomArray({width, mels, 3}, generator, 0.05f));
    encoder.addBuffer("conv1_b", filled({width}, 0.0f));
    encoder.addBuffer("conv2_w", randomArray({width, width, 3}, generator, 0.02f));
    encoder.addBuffer("conv2_b", filled({width}, 0.0f));
    encoder.addBuffer("positions", randomArray({frames, width}, generator, 0.01f));
    addBlocks(encoder, layers, false, 0.02f);
    encoder.addBuffer("ln_w", filled({width}, 1.0f));
    encoder.addBuffer("ln_b", filled({width}, 0.0f));
    encoder.addBuffer("cross_w", randomArray({2 * decoderLayers * width, width}, generator, 0.02f));
    encoder.addBuffer("cross_b", filled({2 * decoderLayers * width}, 0.0f));
    encoder.setDescription(describe({feature("melspectrogram_features", MLMultiArrayDataType::float32, {1, mels, 1, size.melFrames})},
                                    {feature("encoder_output_embeds", MLMultiArrayDataType::float32, encoderOutput)}));
    encoder.saveCompiledModel(modelFolder / "AudioEncoder.mlmodelc");

    // The decoder's blocks add nothing (their projections are zero), so a
    // step's state is its token's embedding plus its position's. Each token
    // of the script has a dimension of its own; its embedding points along
    // it, and position p points, four times as far, along that of script
    // token p (the last past the script's end). After the final norm the
    // logit of script token p is then far above every other's.
    std::map<std::int64_t, std::int64_t> slots;
    for (const std::int64_t token : script)
        slots.emplace(token, std::int64_t(slots.size()));
    if (script.empty() || std::int64_t(slots.size()) > width)
        throw std::invalid_argument("the decoder needs a script of at most as many distinct tokens as its width");
    MLMultiArray embedding = filled({size.vocabularySize, width}, 0.0f);
    for (const auto &[token, slot] : slots) {
        if (token < 0 || token >= size.vocabularySize)
            throw std::invalid_argument("script token outside the vocabulary");
        embedding.data<float>()[token * width + slot] = 10.0f;
    }
    MLMultiArray positions = filled({size.maxTokenContext, width}, 0.0f);
    for (std::int64_t p = 0; p < size.maxTokenContext; ++p)
        positions.data<float>()[p * width + slots[script[std::min(std::size_t(p), script.size() - 1)]]] = 40.0f;
    const Shape cache{1, size.kvCacheEmbedDim, 1, size.maxTokenContext};
    MLModelWriter decoder;
    decoder.setProgram("TextDecoder");
    decoder.setParameter("heads", size.encoderHeads);
    decoder.addBuffer("embedding", embedding);
    decoder.addBuffer("positions", positions);
    addBlocks(decoder, decoderLayers, true, 0.0f);
    decoder.addBuffer("ln_w", filled({width}, 1.0f));
    decoder.addBuffer("ln_b", filled({width}, 0.0f));
    decoder.setDescription(describe(
        {feature("input_ids", MLMultiArrayDataType::int32, {1}), feature("cache_length", MLMultiArrayDataType::int32, {1}),
         feature("key_cache", MLMultiArrayDataType::float16, cache), feature("value_cache", MLMultiArrayDataType::float16, cache),
         feature("kv_cache_update_mask", MLMultiArrayDataType::int32, {1, size.maxTokenContext}),
         feature("encoder_output_embeds", MLMultiArrayDataType::float32, encoderOutput),
         feature("decoder_key_padding_mask", MLMultiArrayDataType::float16, {1, size.maxTokenContext})},
        {feature("logits", MLMultiArrayDataType::float16, {1, 1, size.vocabularySize}),
         feature("key_cache_updates", MLMultiArrayDataType::float16, {1, size.kvCacheEmbedDim, 1, 1}),
         feature("value_cache_updates", MLMultiArrayDataType::float16, {1, size.kvCacheEmbedDim, 1, 1})}));
    decoder.saveCompiledModel(modelFolder / "TextDecoder.mlmodelc");

    // Empty caches for the prompt: the decoder's blocks read nothing from them.
    const Shape prefill{1, size.kvCacheEmbedDim, 1, size.prefillLength};
    MLModelWriter context;
    context.setProgram("TextDecoderContextPrefill");
    context.setParameter("first_language", 50259);
    context.addBuffer("keys", MLMultiArray({2, 1, size.kvCacheEmbedDim, size.prefillLength}, MLMultiArrayDataType::float16));
    context.addBuffer("values", MLMultiArray({2, 1, size.kvCacheEmbedDim, size.prefillLength}, MLMultiArrayDataType::float16));
    context.setDescription(describe({feature("task", MLMultiArrayDataType::int32, {1}), feature("language", MLMultiArrayDataType::int32, {1})},
                                    {feature("key_cache_prefill", MLMultiArrayDataType::float16, prefill),
                                     feature("value_cache_prefill", MLMultiArrayDataType::float16, prefill)}));
    context.saveCompiledModel(modelFolder / "TextDecoderContextPrefill.mlmodelc");
}

void writeConfiguration(const std::filesystem::path &modelFolder, const OrvaneFixtureSize &size)
{
    const nlohmann::json config{{"model_type", "whisper"},
                                {"vocab_size", size.vocabularySize},
                                {"num_mel_bins", size.melBins},
                                {"d_model", size.encoderWidth},
                                {"encoder_layers", size.encoderLayers},
                                {"encoder_attention_heads", size.encoderHeads},
                                {"max_source_positions", size.encoderFrames},
                                {"max_target_positions", size.maxTokenContext}};
    std::ofstream stream(modelFolder / "config.json", std::ios::trunc);
    stream << config.dump(2) << "\n";
    if (!stream.flush())
        throw std::runtime_error("cannot write " + (modelFolder / "config.json").string());
}

} // namespace

void writeProgramSpeechModelFolder(const std::filesystem::path &modelFolder, const OrvaneFixtureSize &size,
                                   const std::vector<std::int64_t> &script, FixtureTokenizerSize tokenizer)
{
    writeProgramModels(modelFolder, size, script);
    FixtureTokenizer::write(modelFolder, tokenizer, size.vocabularySize);
    writeConfiguration(modelFolder, size);
}

void writeSpeechModelFolder(const std::filesystem::path &modelFolder, const OrvaneFixtureSize &size,
                            const std::vector<std::vector<std::int64_t>> &scripts, FixtureTokenizerSize tokenizer)
{
    writeModelFolder(modelFolder, size, scripts);
    FixtureTokenizer::write(modelFolder, tokenizer, size.vocabularySize);
    writeConfiguration(modelFolder, size);
}

}
