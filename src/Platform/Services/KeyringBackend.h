#pragma once

// KeyringPasswords' interface to the module that holds libsecret (and the
// GObject and D-Bus libraries it brings). Only the settings and the meeting
// analysis read or write a password; the module loads on the first of them.

#include <optional>
#include <string>

class KeyringBackend
{
public:
    // What the functions of KeyringPasswords document.
    virtual std::optional<std::string> lookup(const std::string &service, const std::string &account) const = 0;
    virtual bool store(const std::string &service, const std::string &account, const std::string &label,
                       const std::string &password) const = 0;
    virtual bool clear(const std::string &service, const std::string &account) const = 0;

protected:
    ~KeyringBackend() = default;
};

// The module's one export: a function that returns its backend, which lives
// as long as the process.
inline constexpr const char *keyringBackendEntryName = "lumoraKeyringBackend";
