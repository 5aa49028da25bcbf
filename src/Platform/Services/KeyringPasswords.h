#pragma once

#include <optional>
#include <string>

// Generic passwords in the system keyring through the Secret Service, one item
// per pair of "service" and "account" attributes, whatever schema name another
// program stored it under. Passwords are UTF-8 text without NUL characters.
// Every call blocks until the service answers.
namespace KeyringPasswords {

// The stored text; nothing when there is no item, the lookup fails or the bytes
// are not UTF-8.
std::optional<std::string> lookup(const std::string &service, const std::string &account);

// Stores or replaces the item in the default collection under `label`; true when
// it was written. The service replaces an item with the same attributes in one
// step, so a failed write leaves the former value in place.
bool store(const std::string &service, const std::string &account, const std::string &label,
           const std::string &password);

// True when no item with these attributes remains (also when there was none).
bool clear(const std::string &service, const std::string &account);

} // namespace KeyringPasswords
