#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

// The two files of a tokenizer, "tokenizer.json" and "tokenizer_config.json",
// parsed with their nesting, entries and texts bounded as a tokenizer's. The
// tree holds only what BPETokenizer reads (the model's options, vocabulary
// and merges, the added tokens, the pipeline's components as far as it reads
// them; the configuration's tokenizer class): whatever else a file holds is
// read and held to the bounds, and never built, so that reading a tokenizer
// takes memory for the tokenizer, not for what else lies in its files.
//
// Both throw BoundedJson::Error saying what is wrong.
namespace TokenizerFiles {

nlohmann::json parseData(const std::string &text);
nlohmann::json parseConfig(const std::string &text);

} // namespace TokenizerFiles
