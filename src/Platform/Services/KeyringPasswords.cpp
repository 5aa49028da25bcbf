#include "Platform/Services/KeyringPasswords.h"

#include "Platform/Core/BackendModule.h"
#include "Platform/Services/KeyringBackend.h"

namespace KeyringPasswords {
namespace {

// The keyring module, opened by the first call. A keyring that cannot be
// reached answers as a failed call does, and says why once.
const KeyringBackend *backend()
{
    return openModuleBackendOrLog<KeyringBackend>(LUMORA_KEYRING_MODULE, keyringBackendEntryName, "the keyring library",
                                                  "Keychain");
}

} // namespace

std::optional<std::string> lookup(const std::string &service, const std::string &account)
{
    const KeyringBackend *keyring = backend();
    return keyring ? keyring->lookup(service, account) : std::nullopt;
}

bool store(const std::string &service, const std::string &account, const std::string &label,
           const std::string &password)
{
    const KeyringBackend *keyring = backend();
    return keyring && keyring->store(service, account, label, password);
}

bool clear(const std::string &service, const std::string &account)
{
    const KeyringBackend *keyring = backend();
    return keyring && keyring->clear(service, account);
}

} // namespace KeyringPasswords
