#include "Orvane/Core/SpeechModelSet.h"

#include "Orvane/Core/OrvanePrograms.h"
#include "Orvane/Core/Text/BPETokenizer.h"
#include "Orvane/Core/Text/WhisperTokenizerWrapper.h"
#include "Orvane/Utilities/ModelHubClient.h"
#include "Orvane/Utilities/ModelUtilities.h"
#include "Platform/Core/ExceptionDescription.h"

#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr const char *melProgram = "MelSpectrogram";
constexpr const char *encoderProgram = "AudioEncoder";
constexpr const char *decoderProgram = "TextDecoder";
constexpr const char *prefillProgram = "TextDecoderContextPrefill";

// The size a place's folder gives, when the place is there and its program states it.
std::optional<std::int64_t> sizeOf(const ModelSet::Inspections &inspections, const char *program, const char *size)
{
    const auto place = inspections.find(program);
    if (place == inspections.end())
        return std::nullopt;
    const auto found = place->second.sizes.find(size);
    return found == place->second.sizes.end() ? std::nullopt : std::optional(found->second);
}

std::string folderName(const char *program)
{
    return std::string(program) + ".mlmodelc";
}

// "TextDecoder.mlmodelc's width is 384, where AudioEncoder.mlmodelc's is 512".
std::optional<std::string> unequal(const ModelSet::Inspections &inspections, std::pair<const char *, const char *> first,
                                   std::pair<const char *, const char *> second, const std::string &what)
{
    const std::optional<std::int64_t> a = sizeOf(inspections, first.first, first.second);
    const std::optional<std::int64_t> b = sizeOf(inspections, second.first, second.second);
    if (!a || !b || *a == *b)
        return std::nullopt;
    return folderName(first.first) + "'s " + what + " is " + std::to_string(*a) + ", where " + folderName(second.first) +
           " gives " + std::to_string(*b);
}

// The tokenizer beside the models, as the engine would read it; none when
// there is none, or it cannot be read (tokenizerFault() says why).
std::optional<SpecialTokens> specialTokensBeside(const ConfinedFolder &folder)
{
    try {
        const ModelHubClient client;
        const std::optional<nlohmann::json> config = client.readTokenizerConfig(folder);
        if (!config)
            return std::nullopt;
        const WhisperTokenizerWrapper tokenizer(BPETokenizer::create(*config, client.readTokenizerData(folder)), folder.path());
        return tokenizer.specialTokens();
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<std::string> tokensOutsideVocabulary(const ModelSet::Inspections &inspections, const ConfinedFolder &folder)
{
    const std::optional<std::int64_t> vocabulary = sizeOf(inspections, decoderProgram, "vocabulary");
    if (!vocabulary)
        return std::nullopt;
    const std::optional<SpecialTokens> tokens = specialTokensBeside(folder);
    if (!tokens)
        return std::nullopt;
    const std::pair<const char *, std::int64_t> used[] = {
        {"<|endoftext|>", tokens->endToken},
        {"<|startoftranscript|>", tokens->startOfTranscriptToken},
        {"<|en|>", tokens->englishToken},
        {"<|transcribe|>", tokens->transcribeToken},
        {"<|translate|>", tokens->translateToken},
        {"<|startofprev|>", tokens->startOfPreviousToken},
        {"<|nospeech|>", tokens->noSpeechToken},
        {"<|notimestamps|>", tokens->noTimestampsToken},
        {"<|0.00|>", tokens->timeTokenBegin},
    };
    for (const auto &[token, id] : used) {
        if (id < 0 || id >= *vocabulary)
            return "its tokenizer gives " + std::string(token) + " the id " + std::to_string(id) + ", outside " +
                   folderName(decoderProgram) + "'s vocabulary of " + std::to_string(*vocabulary);
    }
    return std::nullopt;
}

// Why the tokenizer files beside the models cannot be read, when either is
// there: a link, a FIFO, a file too large or no JSON is a fault of the
// folder, as a compiled model's would be. None when neither is there (the
// engine then fetches the tokenizer).
std::optional<std::string> tokenizerFault(const ConfinedFolder &folder)
{
    try {
        const bool hasData = folder.entry("tokenizer.json").has_value();
        if (!hasData && !folder.entry("tokenizer_config.json"))
            return std::nullopt;
        const ModelHubClient client;
        client.readTokenizerConfig(folder);
        if (hasData)
            client.readTokenizerData(folder);
        return std::nullopt;
    } catch (const std::exception &error) {
        return oneLine(std::string("its tokenizer cannot be used: ") + error.what());
    }
}

std::optional<ModelSet::Refusal> placesRefusal(const ConfinedFolder &folder, std::vector<ModelSet::Place> &places)
{
    try {
        places = SpeechModelSet::places(folder);
    } catch (const MLModelError &refused) {
        return ModelSet::Refusal{ModelSet::Refusal::Kind::folder, refused.what(), refused.kind(), {}};
    }
    if (std::optional<std::string> fault = tokenizerFault(folder))
        return ModelSet::Refusal{ModelSet::Refusal::Kind::folder, std::move(*fault), MLModelError::Kind::unreachable, {}};
    return std::nullopt;
}

} // namespace

namespace SpeechModelSet {

std::vector<ModelSet::Place> places(const ConfinedFolder &folder)
{
    std::vector<ModelSet::Place> places;
    const auto open = [&](const char *program, bool required) {
        const std::optional<fs::path> place = ModelUtilities::modelPlace(folder, program);
        if (place)
            places.push_back({program, ModelFolder::openInside(folder, *place)});
        else if (required)
            ModelFolder::openInside(folder, folderName(program)); // says that it is missing
    };
    for (const char *program : {melProgram, encoderProgram, decoderProgram})
        open(program, true);
    open(prefillProgram, false);
    return places;
}

ModelSet::Agreement agreement(const ConfinedFolder &folder)
{
    return [folder](const ModelSet::Inspections &inspections) -> std::optional<std::string> {
        const std::pair<std::pair<const char *, const char *>, std::pair<const char *, const char *>> equalSizes[] = {
            {{melProgram, "mels"}, {encoderProgram, "mels"}},
            {{decoderProgram, "width"}, {encoderProgram, "width"}},
            {{decoderProgram, "layers"}, {encoderProgram, "decoder_layers"}},
        };
        const char *what[] = {"mel bins", "width", "layer count"};
        for (std::size_t i = 0; i < std::size(equalSizes); ++i) {
            if (std::optional<std::string> reason = unequal(inspections, equalSizes[i].first, equalSizes[i].second, what[i]))
                return reason;
        }
        const std::optional<std::int64_t> rows = sizeOf(inspections, prefillProgram, "rows");
        const std::optional<std::int64_t> layers = sizeOf(inspections, decoderProgram, "layers");
        const std::optional<std::int64_t> width = sizeOf(inspections, decoderProgram, "width");
        if (rows && layers && width && *rows != *layers * *width)
            return folderName(prefillProgram) + " fills caches of " + std::to_string(*rows) + " rows, where " +
                   folderName(decoderProgram) + "'s hold " + std::to_string(*layers * *width) + " (its layers times its width)";
        const std::optional<std::int64_t> firstLanguage = sizeOf(inspections, prefillProgram, "first_language");
        const std::optional<std::int64_t> languages = sizeOf(inspections, prefillProgram, "languages");
        const std::optional<std::int64_t> vocabulary = sizeOf(inspections, decoderProgram, "vocabulary");
        if (firstLanguage && languages && vocabulary && *firstLanguage + *languages > *vocabulary)
            return folderName(prefillProgram) + "'s languages run to the token " + std::to_string(*firstLanguage + *languages - 1) +
                   ", outside " + folderName(decoderProgram) + "'s vocabulary of " + std::to_string(*vocabulary);
        return tokensOutsideVocabulary(inspections, folder);
    };
}

std::optional<ModelSet::Refusal> refusal(const ConfinedFolder &folder, const MemoryBudget &budget)
{
    // With the programs known, each folder is held to its place's program.
    OrvanePrograms::install();
    std::vector<ModelSet::Place> opened;
    if (std::optional<ModelSet::Refusal> refused = placesRefusal(folder, opened))
        return refused;
    return ModelSet::refusal(opened, agreement(folder), budget);
}

std::optional<ModelSet::Refusal> refusal(const fs::path &folder, const MemoryBudget &budget)
{
    try {
        return refusal(ModelFolder::open(folder), budget);
    } catch (const MLModelError &refused) {
        return ModelSet::Refusal{ModelSet::Refusal::Kind::folder, refused.what(), refused.kind(), {}};
    }
}

void check(const ConfinedFolder &folder, const std::vector<ModelSet::Place> &places, const MemoryBudget &budget)
{
    OrvanePrograms::install();
    if (std::optional<std::string> fault = tokenizerFault(folder))
        throw MLModelError("the model at " + folder.path().string() + " cannot be loaded: " + *fault,
                           MLModelError::Kind::unreachable);
    ModelSet::check(places, agreement(folder), budget);
}

} // namespace SpeechModelSet
