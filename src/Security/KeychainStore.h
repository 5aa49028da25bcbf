#pragma once

#include <optional>
#include <string>

class UserDefaults;

// The user's secrets in the system keyring (the Secret Service), one generic
// password per key name under the service "com.lumora.Lumora". Stateless.
namespace KeychainStore {

// The stored text; nothing when there is no item, the lookup fails or the bytes
// are not UTF-8.
std::optional<std::string> get(const std::string &key);

// Stores or replaces the item; true when it was written. A failed write leaves
// the former value in place.
bool set(const std::string &value, const std::string &key);

// True when no item of that key remains (also when there was none).
bool remove(const std::string &key);

// Moves a value that older versions kept in the user defaults into the keyring.
// The user-defaults value goes only once the keyring holds a value for the key.
void migrateFromUserDefaults(const std::string &key);
void migrateFromUserDefaults(const std::string &key, UserDefaults &defaults);

} // namespace KeychainStore
