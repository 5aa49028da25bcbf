#pragma once

#include <filesystem>
#include <string>

// The program as one that the desktop starts when the user logs in: an XDG
// autostart entry in the user's configuration folder. Register and unregister
// throw FileError with the system's reason when the entry cannot be written or
// removed.
class LoginItem
{
public:
    // The running program's entry, "com.lumora.Lumora.desktop" in the autostart folder.
    static LoginItem mainApp();

    LoginItem(std::filesystem::path entryFile, std::string program);

    // Writes the entry atomically, replacing one that is there.
    void registerItem() const;
    // Removes the entry; an entry that is not there counts as removed.
    void unregisterItem() const;

    const std::filesystem::path &entryFile() const { return m_entryFile; }

    // "$XDG_CONFIG_HOME/autostart", else "~/.config/autostart".
    static std::filesystem::path autostartFolder();
    // The program's path as one quoted argument of an Exec line, before the
    // key file's own escaping: blanks, quotes and dollars stay part of the path.
    static std::string quotedExecArgument(const std::string &program);

private:
    std::filesystem::path m_entryFile;
    std::string m_program;
};
