#include "Platform/ML/MLPrograms.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace MLPrograms {
namespace {

struct Program
{
    std::string source;
    std::shared_ptr<const MLProgramShapes> shapes;
};

struct Catalogue
{
    std::mutex lock; // guards `programs`
    std::map<std::string, Program> programs;
};

Catalogue &catalogue()
{
    static Catalogue shared;
    return shared;
}

void enter(const std::string &name, const Program &program)
{
    Catalogue &programs = catalogue();
    const std::lock_guard guard(programs.lock);
    const auto [entry, added] = programs.programs.emplace(name, program);
    if (!added && entry->second.source != program.source)
        throw std::invalid_argument("another program is already called " + name);
    if (!added && program.shapes)
        entry->second.shapes = program.shapes;
}

} // namespace

void add(const std::string &name, const std::string &source)
{
    enter(name, Program{source, nullptr});
}

void add(const std::string &name, const std::string &source, const std::string &shapes)
{
    try {
        enter(name, Program{source, std::make_shared<const MLProgramShapes>(MLProgramShapes::parse(shapes))});
    } catch (const std::invalid_argument &failure) {
        throw std::invalid_argument("the statement of what " + name + " runs on is not valid: " + failure.what());
    }
}

std::optional<std::string> source(const std::string &name)
{
    Catalogue &programs = catalogue();
    const std::lock_guard guard(programs.lock);
    const auto found = programs.programs.find(name);
    if (found == programs.programs.end())
        return std::nullopt;
    return found->second.source;
}

std::shared_ptr<const MLProgramShapes> shapes(const std::string &name)
{
    Catalogue &programs = catalogue();
    const std::lock_guard guard(programs.lock);
    const auto found = programs.programs.find(name);
    return found == programs.programs.end() ? nullptr : found->second.shapes;
}

} // namespace MLPrograms
