#include "Platform/Core/BackendModule.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/SharedLibrary.h"

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>

namespace BackendModule {
namespace {

// What the opens of one module have come to. A backend, once had, is kept
// for good and read without a lock; so is a failure that only a change of
// the program's files mends. A failure of the moment is kept only until the
// next call, which opens the module again.
struct Outcome
{
    std::atomic<const void *> backend{nullptr};
    // Set, with `failure` written for good, once the failure is final.
    std::atomic<bool> failedForGood{false};
    std::mutex opening; // held by the call that opens the module, and guards the fields below
    Failure failure;
    // The wordings said in the log already: a failure that comes back in the
    // same words, open after open, is said once.
    std::set<std::string> logged;
};

// Every module the process has asked for, by file name and entry. A node
// stays where it is for the life of the process.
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
                 Failure *failure, std::string_view logCategory)
{
    Outcome &outcome = outcomeOf(file, entryName);
    if (const void *backend = outcome.backend.load(std::memory_order_acquire))
        return backend;
    if (outcome.failedForGood.load(std::memory_order_acquire)) {
        if (failure)
            *failure = outcome.failure;
        return nullptr;
    }

    const std::lock_guard<std::mutex> opening(outcome.opening);
    // Another caller may have settled it while this one waited.
    if (const void *backend = outcome.backend.load(std::memory_order_acquire))
        return backend;
    if (!outcome.failedForGood.load(std::memory_order_acquire)) {
        try {
            outcome.backend.store(callEntry(SharedLibrary::moduleEntry(file, entryName)), std::memory_order_release);
            return outcome.backend.load(std::memory_order_relaxed);
        } catch (const SharedLibraryError &error) {
            outcome.failure = {"cannot load " + std::string(what) + ": " + error.what(), std::current_exception()};
            if (!logCategory.empty() && outcome.logged.insert(outcome.failure.words).second)
                Console::log(logCategory, outcome.failure.words);
            if (!isOfTheMoment(error.failureCause()))
                outcome.failedForGood.store(true, std::memory_order_release);
        }
    }
    if (failure)
        *failure = outcome.failure;
    return nullptr;
}

} // namespace BackendModule
