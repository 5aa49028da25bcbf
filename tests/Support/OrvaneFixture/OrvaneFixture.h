#pragma once

#include "Support/OrvaneFixture/FixtureTokenizer.h"

#include <cstdint>
#include <filesystem>
#include <vector>

// The sizes of a fixture model set.
struct OrvaneFixtureSize
{
    std::int64_t windowSamples = 480'000;
    std::int64_t melBins = 80;
    std::int64_t melFrames = 3000;
    std::int64_t encoderWidth = 512;
    std::int64_t encoderFrames = 1500;
    std::int64_t encoderLayers = 6; // 0: a single projection instead of the transformer
    std::int64_t encoderHeads = 8;
    std::int64_t kvCacheEmbedDim = 3072;
    std::int64_t maxTokenContext = 224;
    std::int64_t vocabularySize = 51864;
    std::int64_t prefillLength = 3;

    static OrvaneFixtureSize tiny();
    static OrvaneFixtureSize base();
    // The smallest that Lumora's own programs run: 80 mel bins over whole
    // 30-second windows, a narrow width, no encoder layers, one decoder layer.
    static OrvaneFixtureSize programTiny();
};

// Writes the engine's four models ("MelSpectrogram", "AudioEncoder",
// "TextDecoder", "TextDecoderContextPrefill") as compiled model folders with
// the feature names and shapes the engine drives, random weights where the
// model has any.
//
// The models carry the peak of the window's samples through: the log-mel
// model puts it in bin 0, the encoder in embedding row 0 (it survives zero
// padding and lossy coding well enough to tell 0.25 from 0.75). The decoder
// picks script floor(peak * number of scripts) and at cache position p
// predicts that script's token p (the last one past its end): logits 0 for
// the token and -30 elsewhere; key cache updates [token / 256, token % 256, p,
// 0, ...] (value updates the negation); an alignment row that is 1 at p. The
// prefill model writes [task / 256, task % 256, language / 256,
// language % 256] into every position of its caches.
//
// A soft step (script, position) is one where the decoder hesitates: 100
// other text tokens (ids 1000 to 1099) get the logit -3, so the scripted
// token is still the most likely but its plain log-probability is about
// -1.8, below the engine's first-token threshold, while at temperature 0.2
// it is almost certain.
namespace OrvaneFixture {
struct SoftStep
{
    std::size_t script = 0;
    std::size_t position = 0;
};

void writeMelSpectrogram(const std::filesystem::path &folder, const OrvaneFixtureSize &size);
void writeAudioEncoder(const std::filesystem::path &folder, const OrvaneFixtureSize &size, unsigned seed = 1);
void writeTextDecoder(const std::filesystem::path &folder, const OrvaneFixtureSize &size,
                      const std::vector<std::vector<std::int64_t>> &scripts, const std::vector<SoftStep> &softSteps = {});
// A decoder that costs what a real one of the size costs: a transformer of
// E / encoderWidth layers with random weights (self-attention over the
// cache and the step's own entry, cross-attention over the encoder output,
// which it projects anew at every step, an MLP, logits through the token
// embeddings), whose logits are then pulled to the script as the scripted
// decoder's are (the computed ones move them by at most 0.001).
void writeRandomWeightTextDecoder(const std::filesystem::path &folder, const OrvaneFixtureSize &size,
                                  const std::vector<std::int64_t> &script, unsigned seed = 1);
// The same with several scripts, picked by the window's peak as the scripted
// decoder picks them.
void writeRandomWeightTextDecoder(const std::filesystem::path &folder, const OrvaneFixtureSize &size,
                                  const std::vector<std::vector<std::int64_t>> &scripts, unsigned seed = 1);
void writeTextDecoderContextPrefill(const std::filesystem::path &folder, const OrvaneFixtureSize &size);
// All four below the model folder, as "<Name>.mlmodelc".
void writeModelFolder(const std::filesystem::path &modelFolder, const OrvaneFixtureSize &size,
                      const std::vector<std::vector<std::int64_t>> &scripts);
// A complete speech model folder in the form Lumora's own programs run, as a
// process other than the test's can load it: the real log-mel spectrogram
// and encoder over random weights, and a decoder whose weights make it
// predict, at cache position p, token p of `script` (the last past its end)
// whatever the audio, with a probability near 1.
void writeProgramSpeechModelFolder(const std::filesystem::path &modelFolder, const OrvaneFixtureSize &size,
                                   const std::vector<std::int64_t> &script, FixtureTokenizerSize tokenizer);
// A complete speech model folder: the four models, the tokenizer files and a
// "config.json" with the model's sizes.
void writeSpeechModelFolder(const std::filesystem::path &modelFolder, const OrvaneFixtureSize &size,
                            const std::vector<std::vector<std::int64_t>> &scripts, FixtureTokenizerSize tokenizer);
}
