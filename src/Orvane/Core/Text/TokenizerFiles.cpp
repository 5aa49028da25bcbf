#include "Orvane/Core/Text/TokenizerFiles.h"

#include "Platform/Core/BoundedJson.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace TokenizerFiles {
namespace {

// A place in a file: the keys on the way from the root, "*" for any key
// and "[]" for an entry of a list; with the most entries the tree keeps of
// a container there, where a container may hold more than the tokenizer
// can use.
struct Place
{
    std::vector<std::string_view> steps;
    std::size_t most = std::numeric_limits<std::size_t>::max();
};

// The places BPETokenizer reads in "tokenizer.json": the tree holds them and
// every place on the way to them.
const std::vector<Place> &dataPlaces()
{
    static const std::vector<Place> places = {
        {{"model", "type"}},
        {{"model", "dropout"}},
        {{"model", "byte_fallback"}},
        {{"model", "continuing_subword_prefix"}},
        {{"model", "end_of_word_suffix"}},
        {{"model", "vocab", "*"}},
        // A merge is an "a b" text or a pair of texts.
        {{"model", "merges", "[]"}, 2},
        {{"model", "merges", "[]", "[]"}},
        {{"added_tokens", "[]", "content"}},
        {{"added_tokens", "[]", "id"}},
        {{"added_tokens", "[]", "lstrip"}},
        {{"added_tokens", "[]", "rstrip"}},
        {{"added_tokens", "[]", "single_word"}},
        {{"normalizer", "type"}},
        {{"pre_tokenizer", "type"}},
        {{"pre_tokenizer", "add_prefix_space"}},
        {{"pre_tokenizer", "use_regex"}},
        {{"decoder", "type"}},
        {{"post_processor", "type"}},
        // A template's piece is one object named by its kind ("Sequence",
        // "SpecialToken"), any kind kept so that an unknown one is named.
        {{"post_processor", "single", "[]"}, 4},
        {{"post_processor", "single", "[]", "*", "id"}},
        // A control token stands for a few ids.
        {{"post_processor", "special_tokens", "*", "ids"}, 64},
        {{"post_processor", "special_tokens", "*", "ids", "[]"}},
    };
    return places;
}

const std::vector<Place> &configPlaces()
{
    static const std::vector<Place> places = {{{"tokenizer_class"}}};
    return places;
}

bool matches(const std::optional<std::string> &step, std::string_view pattern)
{
    if (!step)
        return pattern == "[]";
    return pattern == "*" || pattern == *step;
}

// None when `path` neither is one of the places nor lies on the way to one;
// else the most entries kept there.
std::optional<std::size_t> held(const BoundedJson::Path &path, const std::vector<Place> &places)
{
    std::optional<std::size_t> most;
    for (const Place &place : places) {
        if (path.size() > place.steps.size())
            continue;
        bool along = true;
        for (std::size_t i = 0; along && i < path.size(); ++i)
            along = matches(path[i], place.steps[i]);
        if (!along)
            continue;
        const std::size_t here = path.size() == place.steps.size() ? place.most : std::numeric_limits<std::size_t>::max();
        most = std::min(most.value_or(here), here);
    }
    return most;
}

// The largest published speech tokenizers hold a vocabulary and merges of
// about 50,000 entries each, a few thousand added tokens, and pipeline
// components nested five deep.
BoundedJson::Limits limits(const std::vector<Place> &places)
{
    BoundedJson::Limits limits;
    limits.deepest = 8;
    limits.longestString = 64 * 1024;
    limits.mostEntries = [](int, const std::string &key) -> std::size_t {
        return key == "vocab" || key == "merges" ? 256 * 1024 : 64 * 1024;
    };
    limits.holds = [&places](const BoundedJson::Path &path) { return held(path, places); };
    return limits;
}

} // namespace

nlohmann::json parseData(const std::string &text)
{
    return BoundedJson::parse(text, limits(dataPlaces()));
}

nlohmann::json parseConfig(const std::string &text)
{
    return BoundedJson::parse(text, limits(configPlaces()));
}

} // namespace TokenizerFiles
