#include "Platform/Core/BackendModule.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/SharedLibrary.h"

#include <map>
#include <mutex>
#include <new>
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
struct Registry
{
    std::mutex lock;
    std::map<std::pair<std::string, std::string>, Outcome> outcomes;
};

// The registry is never destroyed: objects destroyed among the statics at
// exit (a sound-server connection, say) may still open a module, and a
// registry made at the first open would go before statics made earlier. It
// lives in static storage of its own, built at the first call.
Registry &registry()
{
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry *const made = ::new (static_cast<void *>(storage)) Registry;
    return *made;
}

Outcome &outcomeOf(const char *file, const char *entryName)
{
    Registry &modules = registry();
    const std::lock_guard<std::mutex> guard(modules.lock);
    return modules.outcomes.try_emplace({file, entryName}).first->second;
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
