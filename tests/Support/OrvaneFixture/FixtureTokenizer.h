#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

// The two fixture vocabularies. `small` has a few hundred merges and control
// tokens whose ids all differ from the engine's fallback ids (it also holds
// a plain " " token, so that every control id comes from the vocabulary);
// `realWidth` has the speech models' full width: 51,865 ids, "<|endoftext|>"
// at 50257, "<|startoftranscript|>" at 50258, the language tokens from 50259
// ("<|en|>" first), "<|0.00|>" at 50364, and about 50,000 merges.
enum class FixtureTokenizerSize { small, realWidth };

// Byte-level BPE tokenizer files built for tests and benchmarks, never a
// downloaded vocabulary: the 256 byte tokens, merges learned from a generated
// multilingual corpus, the control tokens (language tokens for every code of
// the engine's language table, the two tasks, "<|startofprev|>",
// "<|nospeech|>", "<|notimestamps|>" and "<|0.00|>" to "<|30.00|>" in 0.02
// steps) as added tokens, no post-processor. The small vocabulary writes its
// merges as pairs, the real-width one as "a b" texts.
namespace FixtureTokenizer {

// The generated corpus: sentences in English, accented Latin, Cyrillic,
// Greek, Chinese, Japanese and Thai, with digits, punctuation and emoji.
// The same count always gives the same sentences.
std::vector<std::string> corpus(std::size_t sentences);

// "tokenizer.json" and "tokenizer_config.json" as JSON. The real-width
// vocabulary is learned once per process.
const nlohmann::json &tokenizerData(FixtureTokenizerSize size);
nlohmann::json tokenizerConfig();

// A folder below `cacheRoot` that holds the vocabulary's files, written the
// first time any process asks (under a temporary name, then renamed, so
// processes that ask at once never see half a folder).
std::filesystem::path cached(const std::filesystem::path &cacheRoot, FixtureTokenizerSize size);

// The vocabulary cut to a decoder of `vocabulary` tokens, as a model's own
// tokenizer fits its decoder: the tokens and added tokens of smaller ids,
// and the merges among those.
nlohmann::json fitted(const nlohmann::json &data, std::int64_t vocabulary);

// Writes both files into the folder, creating it; with a vocabulary, fitted to it.
void write(const std::filesystem::path &folder, FixtureTokenizerSize size);
void write(const std::filesystem::path &folder, FixtureTokenizerSize size, std::int64_t vocabulary);
void write(const std::filesystem::path &folder, const nlohmann::json &data, const nlohmann::json &config);

}
