#include "Platform/Services/DesktopEntry.h"

#include "Platform/Core/GLibError.h"
#include "Platform/Core/GLibHandles.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace {

constexpr const char *mainGroup = "Desktop Entry";

std::optional<std::string> stringValue(GKeyFile *file, const char *key, bool localised)
{
    std::unique_ptr<gchar, GFreeDeleter> value(localised
                                                   ? g_key_file_get_locale_string(file, mainGroup, key, nullptr, nullptr)
                                                   : g_key_file_get_string(file, mainGroup, key, nullptr));
    if (!value)
        return std::nullopt;
    return std::string(value.get());
}

bool boolValue(GKeyFile *file, const char *key)
{
    GLibError error;
    const gboolean value = g_key_file_get_boolean(file, mainGroup, key, error.slot());
    return error ? false : value;
}

} // namespace

std::optional<DesktopEntry> DesktopEntry::read(const std::filesystem::path &file)
{
    std::unique_ptr<GKeyFile, KeyFileFree> keys(g_key_file_new());
    GLibError error;
    if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, error.slot()))
        return std::nullopt;
    if (!g_key_file_has_group(keys.get(), mainGroup))
        return std::nullopt;
    DesktopEntry entry;
    entry.type = stringValue(keys.get(), "Type", false).value_or("");
    entry.name = stringValue(keys.get(), "Name", true);
    entry.icon = stringValue(keys.get(), "Icon", true).value_or("");
    entry.startupWMClass = stringValue(keys.get(), "StartupWMClass", false).value_or("");
    entry.hidden = boolValue(keys.get(), "Hidden");
    entry.noDisplay = boolValue(keys.get(), "NoDisplay");
    return entry;
}

std::string DesktopEntry::idFor(const std::filesystem::path &file, const std::filesystem::path &root)
{
    std::string id = file.lexically_relative(root).generic_string();
    constexpr std::string_view suffix = ".desktop";
    if (id.ends_with(suffix))
        id.resize(id.size() - suffix.size());
    std::replace(id.begin(), id.end(), '/', '-');
    return id;
}
