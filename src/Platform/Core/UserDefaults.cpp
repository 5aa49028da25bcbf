#include "Platform/Core/UserDefaults.h"

#include <QSettings>

namespace {
QString qkey(const std::string &key)
{
    return QString::fromStdString(key);
}
} // namespace

UserDefaults &UserDefaults::standard()
{
    static UserDefaults defaults;
    return defaults;
}

UserDefaults::UserDefaults()
    : m_settings(std::make_unique<QSettings>(QStringLiteral("com.lumora"), QStringLiteral("Lumora")))
{
}

UserDefaults::UserDefaults(const std::string &iniPath)
    : m_settings(std::make_unique<QSettings>(QString::fromStdString(iniPath), QSettings::IniFormat))
{
}

UserDefaults::~UserDefaults() = default;

bool UserDefaults::contains(const std::string &key) const
{
    std::lock_guard guard(m_lock);
    return m_settings->contains(qkey(key));
}

bool UserDefaults::boolValue(const std::string &key, bool whenAbsent) const
{
    std::lock_guard guard(m_lock);
    const QVariant value = m_settings->value(qkey(key));
    return value.isValid() ? value.toBool() : whenAbsent;
}

long long UserDefaults::integer(const std::string &key, long long whenAbsent) const
{
    std::lock_guard guard(m_lock);
    const QVariant value = m_settings->value(qkey(key));
    bool ok = false;
    const long long number = value.toLongLong(&ok);
    return ok ? number : whenAbsent;
}

double UserDefaults::doubleValue(const std::string &key, double whenAbsent) const
{
    std::lock_guard guard(m_lock);
    const QVariant value = m_settings->value(qkey(key));
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok ? number : whenAbsent;
}

std::optional<std::string> UserDefaults::string(const std::string &key) const
{
    std::lock_guard guard(m_lock);
    const QVariant value = m_settings->value(qkey(key));
    if (!value.isValid())
        return std::nullopt;
    return value.toString().toStdString();
}

std::optional<Bytes> UserDefaults::data(const std::string &key) const
{
    std::lock_guard guard(m_lock);
    const QVariant value = m_settings->value(qkey(key));
    if (!value.isValid())
        return std::nullopt;
    const QByteArray bytes = value.toByteArray();
    return Bytes(bytes.begin(), bytes.end());
}

void UserDefaults::set(const std::string &key, bool value)
{
    std::lock_guard guard(m_lock);
    m_settings->setValue(qkey(key), value);
}

void UserDefaults::set(const std::string &key, long long value)
{
    std::lock_guard guard(m_lock);
    m_settings->setValue(qkey(key), value);
}

void UserDefaults::set(const std::string &key, double value)
{
    std::lock_guard guard(m_lock);
    m_settings->setValue(qkey(key), value);
}

void UserDefaults::set(const std::string &key, const std::string &value)
{
    std::lock_guard guard(m_lock);
    m_settings->setValue(qkey(key), QString::fromStdString(value));
}

void UserDefaults::set(const std::string &key, const Bytes &value)
{
    std::lock_guard guard(m_lock);
    m_settings->setValue(qkey(key), QByteArray(reinterpret_cast<const char *>(value.data()), qsizetype(value.size())));
}

void UserDefaults::remove(const std::string &key)
{
    std::lock_guard guard(m_lock);
    m_settings->remove(qkey(key));
}

void UserDefaults::sync()
{
    std::lock_guard guard(m_lock);
    m_settings->sync();
}
