#include "Platform/Core/BackendModule.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/SharedLibrary.h"

#include <map>
#include <mutex>
#include <utility>

namespace BackendModule {
namespace {

// What the first open of one module came to.
struct Outcome
{
    std::once_flag opened;
    const void *backend = nullptr;
    std::string failure;
};

// Every module the process has asked for, by file name and entry. A node
// stays where it is for the life of the process, so an outcome is read
// without the lock once its open has run.
Outcome &outcomeOf(const char *file, const char *entryName)
{
    static std::mutex lock;
    static std::map<std::pair<std::string, std::string>, Outcome> outcomes;
    const std::lock_guard<std::mutex> guard(lock);
    return outcomes.try_emplace({file, entryName}).first->second;
}

} // namespace

const void *open(const char *file, const char *entryName, EntryCall callEntry, std::string_view what,
                 std::string *failure, std::string_view logCategory)
{
    Outcome &outcome = outcomeOf(file, entryName);
    std::call_once(outcome.opened, [&] {
        try {
            outcome.backend = callEntry(SharedLibrary::moduleEntry(file, entryName));
        } catch (const SharedLibraryError &error) {
            outcome.failure = "cannot load " + std::string(what) + ": " + error.what();
            if (!logCategory.empty())
                Console::log(logCategory, outcome.failure);
        }
    });
    if (!outcome.backend && failure)
        *failure = outcome.failure;
    return outcome.backend;
}

} // namespace BackendModule
