#pragma once

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/MemoryBudget.h"
#include "Orvane/Core/Text/WhisperTokenizer.h"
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
//  - every control token of the model's tokenizer (the ids the engine feeds
//    the decoder and reads from its logits) lies within the decoder's
//    vocabulary.
// The attention heads need nothing beyond what each program's statement
// holds: they divide that model's own width.
namespace SpeechModelSet {

// The places of the speech model in `folder`, each compiled model's folder
// reached from it without following a link (the prefill only when its
// folder is there). Throws MLModelError of kind unreachable when a required
// one is missing, or one is a link or no folder.
std::vector<ModelSet::Place> places(const ConfinedFolder &folder);

// Why the folders of a speech model do not agree, in one line.
ModelSet::Agreement agreement();

// Why `tokenizer` cannot serve a decoder of `vocabulary` tokens: a control
// token the engine feeds the decoder or reads from its logits lies outside
// it. None when it can.
std::optional<std::string> tokensOutside(const WhisperTokenizer &tokenizer, std::int64_t vocabulary);

// The whole model's check before anything of it is read: none when it may
// load. A compiled model's folder that cannot be reached as one of the
// folder's own, and a tokenizer the engine could not use (ModelUtilities::
// tokenizerFolder's, or one a link stands in the way of), are refused with
// errorKind unreachable.
std::optional<ModelSet::Refusal> refusal(const ConfinedFolder &folder, const MemoryBudget &budget);
// The same of the folder at a path its caller names.
std::optional<ModelSet::Refusal> refusal(const std::filesystem::path &folder, const MemoryBudget &budget);

// The check of `places` (from places(folder)), thrown as MLModelError (of
// kind tooLarge for memory, unreachable for a file that cannot be reached
// or a tokenizer that cannot be used): what passes is loaded from the
// inspections it returns, the files that were weighed.
ModelSet::Inspections check(const ConfinedFolder &folder, const std::vector<ModelSet::Place> &places, const MemoryBudget &budget);

} // namespace SpeechModelSet
