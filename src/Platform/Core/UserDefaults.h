#pragma once

#include "Platform/Core/Bytes.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QSettings;

// The user's settings, one key per setting, kept by QSettings under the
// organisation "com.lumora" and the application "Lumora". Nothing registers
// defaults: every reader passes the value it assumes when the key is absent.
class UserDefaults
{
public:
    // The standard domain of the running user.
    static UserDefaults &standard();

    // A store in a file of its own (tests, tools).
    explicit UserDefaults(const std::string &iniPath);
    ~UserDefaults();

    bool contains(const std::string &key) const;
    bool boolValue(const std::string &key, bool whenAbsent = false) const;
    long long integer(const std::string &key, long long whenAbsent = 0) const;
    double doubleValue(const std::string &key, double whenAbsent = 0) const;
    std::optional<std::string> string(const std::string &key) const;
    std::optional<Bytes> data(const std::string &key) const;

    void set(const std::string &key, bool value);
    void set(const std::string &key, int value) { set(key, static_cast<long long>(value)); }
    void set(const std::string &key, long long value);
    void set(const std::string &key, double value);
    void set(const std::string &key, const std::string &value);
    void set(const std::string &key, const char *value) { set(key, std::string(value)); }
    void set(const std::string &key, const Bytes &value);
    void remove(const std::string &key);
    void sync();

private:
    UserDefaults();
    mutable std::mutex m_lock;
    std::unique_ptr<QSettings> m_settings;
};
