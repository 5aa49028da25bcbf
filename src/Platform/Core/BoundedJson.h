#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

// JSON from outside (every JSON file of a model folder: its description,
// its weights file's header, a configuration, a tokenizer) parsed with its nesting, every container's entries and every
// string bounded while it is read: a hostile text is refused at the first
// entry past a bound, before it builds a tree larger than the bounds allow.
namespace BoundedJson {

struct Limits
{
    // Containers nest at most this deep (the root is at depth 1).
    int deepest = 1;
    std::size_t longestString = 256;
    // The most entries a container at `depth` may hold; `key` names the
    // object entry it is, or the one the list around it is (empty at the root).
    std::function<std::size_t(int depth, const std::string &key)> mostEntries;
};

// Why a text was refused, in one line.
class Error : public std::runtime_error
{
public:
    enum class Kind {
        // Not JSON: cut short, or a token out of place.
        syntax,
        // JSON that goes past a bound.
        bound,
    };
    Error(Kind kind, const std::string &what) : std::runtime_error(what), m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// Throws Error saying what is wrong.
nlohmann::json parse(const std::string &text, const Limits &limits);

} // namespace BoundedJson
