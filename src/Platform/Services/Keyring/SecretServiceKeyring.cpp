#include "Platform/Core/GLibError.h"
#include "Platform/Services/KeyringBackend.h"

#include <libsecret/secret.h>

#include <memory>

namespace {

// Items are matched by their service and account attributes only.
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

struct PasswordFree
{
    void operator()(gchar *password) const { secret_password_free(password); }
};
using Password = std::unique_ptr<gchar, PasswordFree>;

class SecretServiceKeyring final : public KeyringBackend
{
public:
    std::optional<std::string> lookup(const std::string &service, const std::string &account) const override;
    bool store(const std::string &service, const std::string &account, const std::string &label,
               const std::string &password) const override;
    bool clear(const std::string &service, const std::string &account) const override;
};

std::optional<std::string> SecretServiceKeyring::lookup(const std::string &service, const std::string &account) const
{
    GLibError error;
    Password password(secret_password_lookup_sync(&schema(), nullptr, error.slot(), "service", service.c_str(),
                                                  "account", account.c_str(), nullptr));
    if (error || !password || !g_utf8_validate(password.get(), -1, nullptr))
        return std::nullopt;
    return std::string(password.get());
}

bool SecretServiceKeyring::store(const std::string &service, const std::string &account, const std::string &label,
                                 const std::string &password) const
{
    if (!g_utf8_validate(password.data(), gssize(password.size()), nullptr) ||
        password.find('\0') != std::string::npos)
        return false;
    GLibError error;
    const gboolean stored =
        secret_password_store_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
                                   error.slot(), "service", service.c_str(), "account", account.c_str(), nullptr);
    return stored && !error;
}

bool SecretServiceKeyring::clear(const std::string &service, const std::string &account) const
{
    GLibError error;
    secret_password_clear_sync(&schema(), nullptr, error.slot(), "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    return !error;
}

} // namespace

extern "C" __attribute__((visibility("default"))) const KeyringBackend *lumoraKeyringBackend()
{
    static const SecretServiceKeyring backend;
    return &backend;
}
