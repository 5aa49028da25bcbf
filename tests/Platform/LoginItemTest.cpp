#include "Platform/Core/FileIO.h"
#include "Platform/Services/LoginItem.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace {

namespace fs = std::filesystem;

struct KeyFileFree
{
    void operator()(GKeyFile *file) const { g_key_file_free(file); }
};

// How a desktop reads the entry: the key file's unescaping, then the Exec line
// split into arguments by the shell-like rules of the desktop-entry format.
std::vector<std::string> execArguments(const fs::path &entry, std::string *type = nullptr, std::string *name = nullptr)
{
    std::unique_ptr<GKeyFile, KeyFileFree> keys(g_key_file_new());
    EXPECT_TRUE(g_key_file_load_from_file(keys.get(), entry.c_str(), G_KEY_FILE_NONE, nullptr));
    const auto value = [&](const char *key) {
        gchar *text = g_key_file_get_string(keys.get(), "Desktop Entry", key, nullptr);
        std::string result = text ? text : "";
        g_free(text);
        return result;
    };
    if (type)
        *type = value("Type");
    if (name)
        *name = value("Name");
    gint count = 0;
    gchar **argv = nullptr;
    std::vector<std::string> arguments;
    if (g_shell_parse_argv(value("Exec").c_str(), &count, &argv, nullptr)) {
        for (gint i = 0; i < count; ++i)
            arguments.emplace_back(argv[i]);
        g_strfreev(argv);
    }
    return arguments;
}

TEST(LoginItem, RegisteringWritesAnEntryWhoseExecIsTheProgramPathExactly)
{
    TemporaryDirectory folder;
    for (const std::string program : {"/usr/bin/lumora", "/opt/My Apps/lumora", "/home/a \"b\"/$HOME/`x`/back\\slash/lumora",
                                      "/tmp/100%/lumora", "/tmp/ leading blank/lumora"}) {
        SCOPED_TRACE(program);
        const LoginItem item(folder.path() / "autostart" / "com.lumora.Lumora.desktop", program);
        item.registerItem();
        std::string type, name;
        const std::vector<std::string> arguments = execArguments(item.entryFile(), &type, &name);
        // The percent sign is a field code's mark, written twice in the entry.
        std::string expected = program;
        for (std::size_t at = expected.find('%'); at != std::string::npos; at = expected.find('%', at + 2))
            expected.insert(at, "%");
        EXPECT_EQ(arguments, std::vector<std::string>{expected});
        EXPECT_EQ(type, "Application");
        EXPECT_EQ(name, "Lumora");
        item.unregisterItem();
        EXPECT_FALSE(fs::exists(item.entryFile()));
    }
    // Removing an entry that is not there is no failure.
    EXPECT_NO_THROW(LoginItem(folder.path() / "autostart" / "none.desktop", "/usr/bin/lumora").unregisterItem());
}

TEST(LoginItem, TheEntryLivesInTheUsersAutostartFolder)
{
    ScopedEnvironment environment("XDG_CONFIG_HOME", "/tmp/lumora-config");
    EXPECT_EQ(LoginItem::autostartFolder(), fs::path("/tmp/lumora-config/autostart"));
    environment.set("XDG_CONFIG_HOME", "relative/folder");
    EXPECT_EQ(LoginItem::autostartFolder(), fs::path(std::getenv("HOME")) / ".config" / "autostart");
    environment.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(LoginItem::autostartFolder(), fs::path(std::getenv("HOME")) / ".config" / "autostart");
}

TEST(LoginItem, AFolderThatCannotBeWrittenThrowsWithTheReason)
{
    TemporaryDirectory folder;
    // A file where the autostart folder belongs, which stops the superuser too.
    const fs::path blocked = folder.path() / "blocked";
    FileIO::writeFile(blocked, bytesOf("not a folder"));
    const LoginItem item(blocked / "com.lumora.Lumora.desktop", "/usr/bin/lumora");
    EXPECT_THROW(item.registerItem(), FileError);
    EXPECT_THROW(item.unregisterItem(), FileError);

    if (::geteuid() == 0)
        return; // the superuser writes into any folder
    const fs::path locked = folder.path() / "autostart";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0500);
    const LoginItem lockedItem(locked / "com.lumora.Lumora.desktop", "/usr/bin/lumora");
    try {
        lockedItem.registerItem();
        ADD_FAILURE() << "no error";
    } catch (const FileError &error) {
        EXPECT_NE(std::string(error.what()).find("Permission denied"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(lockedItem.entryFile()));
    ::chmod(locked.c_str(), 0700);
}

} // namespace
