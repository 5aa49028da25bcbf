#pragma once

#include "Platform/Core/MemoryBudget.h"
#include "Platform/ML/ModelSet.h"

#include <filesystem>
#include <optional>
#include <vector>

// A speech model folder's compiled models as one model (ModelSet): the
// log-mel, the encoder, the decoder and, when its folder is there, the
// decoder's prefill table, each run by the program of its name; and what
// they must agree on for the engine to run them together:
//  - the log-mel's bins are the encoder's;
//  - the encoder is as wide as the decoder, and feeds as many layers as the
//    decoder has (its output is the decoder's cross-attention input);
//  - the prefill's rows are the decoder's layers times its width (they fill
//    its caches), and its languages' tokens lie within the vocabulary;
//  - every control token of the tokenizer beside the models (the ids the
//    engine feeds the decoder and reads from its logits) lies within the
//    decoder's vocabulary.
// The attention heads need nothing beyond what each program's statement
// holds: they divide that model's own width.
namespace SpeechModelSet {

// The places of the speech model in `folder` (named as the engine names
// them; the prefill only when its folder is there).
std::vector<ModelSet::Place> places(const std::filesystem::path &folder);

// Why the folders of the model in `folder` do not agree, in one line.
ModelSet::Agreement agreement(const std::filesystem::path &folder);

// The whole model's check before anything of it is read: none when it may load.
std::optional<ModelSet::Refusal> refusal(const std::filesystem::path &folder, const MemoryBudget &budget);

// The same, thrown as MLModelError (of kind tooLarge for memory).
void check(const std::filesystem::path &folder, const MemoryBudget &budget);

} // namespace SpeechModelSet
