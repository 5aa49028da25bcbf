#pragma once

#include "Orvane/Core/DecodingOptions.h"
#include "Support/ConverterScripts.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AudioEncoder;
class FeatureExtractor;
class TextDecoder;
class WhisperTokenizer;

// A base-sized random-weight checkpoint in the published layout (made by
// tests/Support/speech_reference.py) and the engine's folder converted from it
// by scripts/convert-speech-model, both made once under the build tree. The
// converted model does the real model's arithmetic per window and per token,
// unlike the fixture models that the C++ writers make. Needs Debian's
// python3-torch (scripts/convert-speech-model --setup).
namespace ConvertedSpeechModel {

// How the random model decodes with the default options: it gives up at the
// first step of every window (its logits are flat, so the first token's
// log-prob is below the threshold at every temperature), or it is confident
// and writes whole windows of text, as a trained model does on speech.
enum class Decoding { givesUp, confident };

// The folder holding the checkpoint ("checkpoint/") and the converted models
// ("models/<name>/"), shared by the speech benchmarks.
std::filesystem::path fixtureRoot();
std::filesystem::path checkpoint(Decoding decoding = Decoding::givesUp);
// Makes the checkpoint when it is missing; false (with the reason in `why`)
// when python3-torch fails.
bool makeCheckpoint(std::string *why = nullptr, Decoding decoding = Decoding::givesUp);
// Converts the checkpoint into models/, replacing an earlier conversion: the
// converter's run, with its peak memory.
ToolRun convert(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                Decoding decoding = Decoding::givesUp);
// The converted "openai_whisper-base.en" folder, made when missing; nullopt
// (with the reason in `why`) when python3-torch or the converter fails.
std::optional<std::filesystem::path> modelFolder(std::string *why = nullptr, Decoding decoding = Decoding::givesUp);

// Greedy decoding of at most `tokens` tokens, no timestamps, no fallbacks.
DecodingOptions greedyTokens(int tokens);

// The mel, encoder and decoder models of the converted folder, loaded, and its tokenizer.
struct Loaded
{
    std::shared_ptr<FeatureExtractor> mel;
    std::shared_ptr<AudioEncoder> encoder;
    std::shared_ptr<TextDecoder> decoder;
    std::shared_ptr<WhisperTokenizer> tokenizer;
};
Loaded load(const std::filesystem::path &folder);

} // namespace ConvertedSpeechModel
