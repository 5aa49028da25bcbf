#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Small diarization models with the real ones' feature names and shapes,
// driven by a code in the audio (see CodedDiarizerAudio):
// - segmentation: "audio" [1, 1, 160000] to "segments" [1, 589, 7]; frame i
//   scores best the powerset class c written as c / 8 at sample 270 x i;
// - embedding: "waveform" [3, 160000] and "mask" [3, 589] to "embedding"
//   [3, 256]; each row is voiceEmbedding() of the mask-weighted mean of the
//   voice codes v / 64 at samples 270 x i + 1.
// Each multiplies its answer by its one tensor, "gain" (1), for tests that
// break the weights (BrokenWeights).
namespace DiarizerTestModels {

inline constexpr std::int64_t chunkSamples = 160000;
inline constexpr std::int64_t frameCount = 589;
inline constexpr std::int64_t frameHop = 270; // samples per frame step at 16 kHz
inline constexpr int maxVoice = 15;

// What a model's call costs: next to nothing, or about what a real model's
// call on a chunk does (dense products of a real model's size), for tests
// that need a track's diarization to take as long as a real one.
enum class ModelCost { light, realSize };

// The segmentation runs on every chunk, silent ones too, so it carries the cost.
void writeSegmentationModel(const std::filesystem::path &folder, ModelCost cost = ModelCost::light);
void writeEmbeddingModel(const std::filesystem::path &folder);
// Both compiled models under their cache names inside `folder`.
void writeModels(const std::filesystem::path &folder, ModelCost cost = ModelCost::light);
// Both models in the form Lumora's own programs run (the published
// architectures, random weights), as a process other than the test's can
// load them: a segmentation call costs what a real one does, and it finds
// no speaker anywhere, so the embedding model is never run.
void writeProgramModels(const std::filesystem::path &folder);

// The sizes of the programs' models that writeProgramModels() writes: the
// published ones unless a test asks for others (the programs' bounds).
struct ProgramModelSizes
{
    std::int64_t lstmLayers = 4;
    std::int64_t lstmUnits = 128;
    std::int64_t linearUnits = 128;
    std::int64_t rows = 3;
    std::int64_t channels = 32;
    std::int64_t blocks[4] = {3, 4, 6, 3};
    std::int64_t embeddingSize = 256;
    // Whether every frame scores best as the first speaker alone, so that
    // the embedding runs on every chunk, as on a meeting's; else as no
    // speaker.
    bool firstSpeakerTalks = false;
};
void writeProgramModels(const std::filesystem::path &folder, const ProgramModelSizes &sizes);
// Every file of both models by its path in the hub repository
// ("pyannote_segmentation.mlmodelc/weights.safetensors", ...); written via `scratch`.
std::map<std::string, std::string> repositoryFiles(const std::filesystem::path &scratch);

// The embedding the model gives for a voice: a bump of height 8 around
// element 16 x voice, so that two voices are nearly orthogonal.
std::vector<float> voiceEmbedding(int voice);

} // namespace DiarizerTestModels
