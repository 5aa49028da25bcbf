#pragma once

#include "Platform/Core/FailureCause.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

// JSON from outside (every JSON file of a model folder: its description,
// its weights file's header, a configuration, a tokenizer) parsed with its nesting, every container's entries and every
// string bounded while it is read: a hostile text is refused at the first
// entry past a bound, before it builds a tree larger than the bounds allow.
namespace BoundedJson {

// Where a value lies: the key of each object entry on the way from the
// root, and none for an entry of a list.
using Path = std::vector<std::optional<std::string>>;

struct Limits
{
    // Containers nest at most this deep (the root is at depth 1).
    int deepest = 1;
    std::size_t longestString = 256;
    // The most entries a container at `depth` may hold; `key` names the
    // object entry it is, or the one the list around it is (empty at the root).
    std::function<std::size_t(int depth, const std::string &key)> mostEntries;
    // Which values the tree holds (empty: every value, as mostEntries
    // allows): for the value at `path`, none when the tree leaves it out,
    // else the most entries it may hold when it is a container, a bound
    // besides mostEntries. A value left out is read and held to every bound
    // all the same, and nothing of it or within it is built: a reader that
    // needs a few parts of a large file takes memory for those parts only.
    std::function<std::optional<std::size_t>(const Path &path)> holds;
};

// Why a text was refused, in one line: bytes read whole and refused, the
// content's.
class Error : public CausedError
{
public:
    enum class Kind {
        // Not JSON: cut short, or a token out of place.
        syntax,
        // JSON that goes past a bound.
        bound,
    };
    Error(Kind kind, const std::string &what) : CausedError(what, FailureCause::content), m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// Throws Error saying what is wrong.
nlohmann::json parse(const std::string &text, const Limits &limits);

} // namespace BoundedJson
