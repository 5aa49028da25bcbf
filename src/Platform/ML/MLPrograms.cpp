#include "Platform/ML/MLPrograms.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace MLPrograms {
namespace {

struct Catalogue
{
    std::mutex lock; // guards `sources`
    std::map<std::string, std::string> sources;
};

Catalogue &catalogue()
{
    static Catalogue shared;
    return shared;
}

} // namespace

void add(const std::string &name, const std::string &source)
{
    Catalogue &programs = catalogue();
    const std::lock_guard guard(programs.lock);
    const auto [entry, added] = programs.sources.emplace(name, source);
    if (!added && entry->second != source)
        throw std::invalid_argument("another program is already called " + name);
}

std::optional<std::string> source(const std::string &name)
{
    Catalogue &programs = catalogue();
    const std::lock_guard guard(programs.lock);
    const auto found = programs.sources.find(name);
    if (found == programs.sources.end())
        return std::nullopt;
    return found->second;
}

} // namespace MLPrograms
