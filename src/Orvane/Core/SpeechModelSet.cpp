#include "Orvane/Core/SpeechModelSet.h"

#include "Orvane/Core/OrvanePrograms.h"
#include "Orvane/Core/Text/BPETokenizer.h"
#include "Orvane/Core/Text/WhisperTokenizerWrapper.h"
#include "Orvane/Utilities/ModelUtilities.h"
#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/FailureCause.h"

#include <exception>
#include <stdexcept>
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

// The tokenizer the engine would load for the weighed model, checked as the
// engine checks it: found in the folder (or where a fetched one is kept
// below it) without following a link, both its files read and built, its
// control tokens within the decoder's vocabulary. Each fault names what was
// found and what mends it. None when it can be used, and when there is none
// (the engine then fetches one). A tokenizer that cannot be read now (a read
// error, too many open files, memory) is no fault of its files: that throws,
// carrying the failure, so that it is said and tried again as what it is.
std::optional<std::string> tokenizerFault(const ConfinedFolder &folder, const ModelSet::Inspections &inspections)
{
    const auto throwOfTheMoment = [&folder](const std::string &what) {
        std::throw_with_nested(std::runtime_error("the model at " + folder.path().string() + " cannot be read now: its tokenizer " + what));
    };
    const std::optional<std::int64_t> vocabulary = sizeOf(inspections, decoderProgram, "vocabulary");
    const std::optional<std::int64_t> width = sizeOf(inspections, encoderProgram, "width");
    const ModelVariant variant = ModelUtilities::variantOf(vocabulary.value_or(0), width.value_or(0));
    std::optional<ConfinedFolder> found;
    try {
        found = ModelUtilities::tokenizerFolder(folder, variant);
    } catch (const ConfinedFileError &refused) {
        // A confined folder's refusal always names its cause.
        if (refused.failureCause() != FailureCause::content)
            throwOfTheMoment("cannot be reached: " + oneLine(refused.reason()));
        return "its tokenizer cannot be reached: " + oneLine(refused.reason()) +
               "; a tokenizer fetched for the model is kept in the model's own folder, never through a link";
    }
    if (!found)
        return std::nullopt;
    const bool fetched = found->path() != folder.path();
    const std::string mend = fetched ? "; remove " + ModelUtilities::fetchedTokenizerPlace(variant).string() +
                                           " from the model's folder to have it fetched again"
                                     : "; put the model's tokenizer.json and tokenizer_config.json in its folder, as its "
                                       "converter wrote them";
    std::shared_ptr<WhisperTokenizer> tokenizer;
    try {
        tokenizer = ModelUtilities::readTokenizer(*found, vocabulary);
    } catch (const std::exception &error) {
        // Only the folder's own files are read here, the hub is not asked: a
        // failure the hub client gives for them is of those files. One that
        // names no cause is not taken for the files': it goes on up saying
        // none, and the look that met it decides.
        if (const std::optional<FailureCause> cause = knownCauseOf(error); cause != FailureCause::content && cause != FailureCause::remote)
            throwOfTheMoment("cannot be read: " + describeFailure(error));
        return "its tokenizer cannot be used: " + describeFailure(error) + mend;
    }
    if (!vocabulary)
        return std::nullopt;
    if (std::optional<std::string> outside = SpeechModelSet::tokensOutside(*tokenizer, *vocabulary))
        return *outside + mend;
    return std::nullopt;
}

std::optional<ModelSet::Refusal> placesRefusal(const ConfinedFolder &folder, std::vector<ModelSet::Place> &places)
{
    try {
        places = SpeechModelSet::places(folder);
    } catch (const MLModelError &refused) {
        return ModelSet::Refusal{ModelSet::Refusal::Kind::folder, refused.what(), refused.kind(), {}, std::current_exception()};
    }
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

ModelSet::Agreement agreement()
{
    return [](const ModelSet::Inspections &inspections) -> std::optional<std::string> {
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
        return std::nullopt;
    };
}

std::optional<std::string> tokensOutside(const WhisperTokenizer &tokenizer, std::int64_t vocabulary)
{
    const SpecialTokens tokens = tokenizer.specialTokens();
    const std::pair<const char *, std::int64_t> used[] = {
        {"<|endoftext|>", tokens.endToken},
        {"<|startoftranscript|>", tokens.startOfTranscriptToken},
        {"<|en|>", tokens.englishToken},
        {"<|transcribe|>", tokens.transcribeToken},
        {"<|translate|>", tokens.translateToken},
        {"<|startofprev|>", tokens.startOfPreviousToken},
        {"<|nospeech|>", tokens.noSpeechToken},
        {"<|notimestamps|>", tokens.noTimestampsToken},
        {"<|0.00|>", tokens.timeTokenBegin},
    };
    for (const auto &[token, id] : used) {
        if (id < 0 || id >= vocabulary)
            return "its tokenizer gives " + std::string(token) + " the id " + std::to_string(id) + ", outside " +
                   folderName(decoderProgram) + "'s vocabulary of " + std::to_string(vocabulary);
    }
    return std::nullopt;
}

std::optional<ModelSet::Refusal> refusal(const ConfinedFolder &folder, const MemoryBudget &budget)
{
    // With the programs known, each folder is held to its place's program.
    OrvanePrograms::install();
    std::vector<ModelSet::Place> opened;
    if (std::optional<ModelSet::Refusal> refused = placesRefusal(folder, opened))
        return refused;
    ModelSet::Inspections accepted;
    if (std::optional<ModelSet::Refusal> refused = ModelSet::refusal(opened, agreement(), budget, &accepted))
        return refused;
    if (std::optional<std::string> fault = tokenizerFault(folder, accepted))
        return ModelSet::Refusal{ModelSet::Refusal::Kind::folder, "the model at " + folder.path().string() + " cannot be loaded: " + *fault,
                                 MLModelError::Kind::unreachable, {}};
    return std::nullopt;
}

std::optional<ModelSet::Refusal> refusal(const fs::path &folder, const MemoryBudget &budget)
{
    try {
        return refusal(ModelFolder::open(folder), budget);
    } catch (const MLModelError &refused) {
        return ModelSet::Refusal{ModelSet::Refusal::Kind::folder, refused.what(), refused.kind(), {}, std::current_exception()};
    }
}

ModelSet::Inspections check(const ConfinedFolder &folder, const std::vector<ModelSet::Place> &places, const MemoryBudget &budget)
{
    OrvanePrograms::install();
    ModelSet::Inspections accepted = ModelSet::check(places, agreement(), budget);
    if (std::optional<std::string> fault = tokenizerFault(folder, accepted))
        throw MLModelError("the model at " + folder.path().string() + " cannot be loaded: " + *fault,
                           MLModelError::Kind::unreachable);
    return accepted;
}

} // namespace SpeechModelSet
