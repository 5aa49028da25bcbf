#include "Security/KeychainStore.h"

#include "Platform/Console.h"
#include "Platform/UserDefaults.h"

#include <libsecret/secret.h>

#include <memory>

namespace {

const char *const serviceName = "com.lumora.Lumora";

// Items are matched by their service and account attributes only, whatever
// schema name another program stored them under.
const SecretSchema &schema()
{
    static const SecretSchema genericPassword = {
        "com.lumora.Lumora.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return genericPassword;
}

struct ErrorFree
{
    void operator()(GError *error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct PasswordFree
{
    void operator()(gchar *password) const { secret_password_free(password); }
};
using Password = std::unique_ptr<gchar, PasswordFree>;

} // namespace

namespace KeychainStore {

std::optional<std::string> get(const std::string &key)
{
    GError *rawError = nullptr;
    Password password(secret_password_lookup_sync(&schema(), nullptr, &rawError, "service", serviceName, "account",
                                                  key.c_str(), nullptr));
    Error error(rawError);
    if (error || !password || !g_utf8_validate(password.get(), -1, nullptr))
        return std::nullopt;
    return std::string(password.get());
}

bool set(const std::string &value, const std::string &key)
{
    if (!g_utf8_validate(value.data(), gssize(value.size()), nullptr) || value.find('\0') != std::string::npos)
        return false;
    // The service replaces an item with the same attributes in one step, so the
    // former value stays until the new one is stored.
    const std::string label = std::string(serviceName) + " " + key;
    GError *rawError = nullptr;
    const gboolean stored =
        secret_password_store_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                   &rawError, "service", serviceName, "account", key.c_str(), nullptr);
    Error error(rawError);
    return stored && !error;
}

bool remove(const std::string &key)
{
    GError *rawError = nullptr;
    secret_password_clear_sync(&schema(), nullptr, &rawError, "service", serviceName, "account", key.c_str(), nullptr);
    Error error(rawError);
    return !error;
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
