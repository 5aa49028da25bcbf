#include "Platform/Services/LoginItem.h"

#include "Platform/Core/FileIO.h"
#include "Platform/Core/GLibHandles.h"

#include <QCoreApplication>

#include <glib.h>

#include <cstdlib>
#include <memory>
#include <system_error>

namespace {

constexpr const char *mainGroup = "Desktop Entry";

} // namespace

LoginItem LoginItem::mainApp()
{
    return LoginItem(autostartFolder() / "com.lumora.Lumora.desktop",
                     QCoreApplication::applicationFilePath().toStdString());
}

LoginItem::LoginItem(std::filesystem::path entryFile, std::string program)
    : m_entryFile(std::move(entryFile)), m_program(std::move(program))
{
}

std::filesystem::path LoginItem::autostartFolder()
{
    const char *configHome = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG folder is invalid and is ignored, as the base-directory rules say.
    if (configHome && *configHome == '/')
        return std::filesystem::path(configHome) / "autostart";
    const char *home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".config" / "autostart";
}

std::string LoginItem::quotedExecArgument(const std::string &program)
{
    // Inside double quotes a backslash escapes the quote, the backtick, the dollar and
    // itself; a percent sign outside a field code is written twice.
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

void LoginItem::registerItem() const
{
    std::unique_ptr<GKeyFile, KeyFileFree> keys(g_key_file_new());
    g_key_file_set_string(keys.get(), mainGroup, "Type", "Application");
    g_key_file_set_string(keys.get(), mainGroup, "Name", "Lumora");
    // The key file escapes what the value holds (backslashes, line breaks, a leading blank).
    g_key_file_set_string(keys.get(), mainGroup, "Exec", quotedExecArgument(m_program).c_str());
    gsize length = 0;
    std::unique_ptr<gchar, GFreeDeleter> text(g_key_file_to_data(keys.get(), &length, nullptr));

    std::error_code error;
    std::filesystem::create_directories(m_entryFile.parent_path(), error);
    if (error)
        throw FileError("Could not create " + m_entryFile.parent_path().string(), error.value());
    const auto *begin = reinterpret_cast<const std::uint8_t *>(text.get());
    FileIO::writeFileDurably(m_entryFile, Bytes(begin, begin + length), 0644);
}

void LoginItem::unregisterItem() const
{
    std::error_code error;
    std::filesystem::remove(m_entryFile, error);
    if (error)
        throw FileError("Could not remove " + m_entryFile.string(), error.value());
}
