#include "Security/KeychainStore.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Services/KeyringPasswords.h"

namespace {

const char *const serviceName = "com.lumora.Lumora";

} // namespace

namespace KeychainStore {

std::optional<std::string> get(const std::string &key)
{
    return KeyringPasswords::lookup(serviceName, key);
}

bool set(const std::string &value, const std::string &key)
{
    return KeyringPasswords::store(serviceName, key, std::string(serviceName) + " " + key, value);
}

bool remove(const std::string &key)
{
    return KeyringPasswords::clear(serviceName, key);
}

void migrateFromUserDefaults(const std::string &key)
{
    migrateFromUserDefaults(key, UserDefaults::standard());
}

void migrateFromUserDefaults(const std::string &key, UserDefaults &defaults)
{
    const std::optional<std::string> value = defaults.string(key);
    if (!value || value->empty())
        return;
    // An item already in the keyring wins; otherwise the value must be stored
    // there before its only other copy goes.
    if (!get(key) && !set(*value, key))
        return;
    defaults.remove(key);
    defaults.sync();
    Console::print("KeychainStore: Migrated " + key + " from UserDefaults to Keychain");
}

} // namespace KeychainStore
