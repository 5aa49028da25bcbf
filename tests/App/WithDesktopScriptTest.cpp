#include "Platform/Core/FileIO.h"
#include "Support/TestSupport.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;

// scripts/with-desktop run by a caller with folders of its own: what Lumora
// stores lasts, what anything else stores goes with the private desktop.
class WithDesktopScript : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char *source = std::getenv("LUMORA_TEST_SOURCE_DIR");
        if (!source)
            GTEST_SKIP() << "LUMORA_TEST_SOURCE_DIR is not set (run through ctest)";
        m_source = source;
        for (const char *program : {"Xvfb", "openbox", "trayer", "pulseaudio", "gnome-keyring-daemon", "dbus-daemon",
                                    "xdotool", "xprop", "pactl"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
                GTEST_SKIP() << "needs " << program << " (scripts/install-deps installs it)";
    }

    struct Run
    {
        int exitCode = -1;
        std::string output;
        std::string errors;
    };

    // The script with `arguments`, under the caller's folders below `home`.
    Run withDesktop(const QStringList &arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            environment.insert(QString::fromLatin1(name),
                               QString::fromStdString((home.path() / QString::fromLatin1(name).toLower().toStdString())
                                                          .string()));
        for (const char *name : {"DESK_THROWAWAY_DIR", "LUMORA_DATA_DIR", "DISPLAY"})
            environment.remove(QString::fromLatin1(name));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(QString::fromStdString(m_source.string()));
        process.start(QString::fromStdString((m_source / "scripts/with-desktop").string()), arguments);
        EXPECT_TRUE(process.waitForFinished(120000));
        return Run{process.exitCode(), process.readAllStandardOutput().toStdString(),
                   process.readAllStandardError().toStdString()};
    }

    fs::path callerFolder(const char *name) const { return home.path() / QString::fromLatin1(name).toLower().toStdString(); }

    // A program that writes a recording where the data root would be, and names
    // the folders it was given.
    static constexpr const char *reportAndRecord =
        "#!/bin/sh\n"
        "mkdir -p \"$XDG_DATA_HOME/com.lumora.Lumora\" && echo kept > \"$XDG_DATA_HOME/com.lumora.Lumora/recording\"\n"
        "echo \"$XDG_DATA_HOME|$XDG_CONFIG_HOME|$XDG_CACHE_HOME\"\n";

    TemporaryDirectory home;
    fs::path m_source;
};

TEST_F(WithDesktopScript, LumoraKeepsTheCallersFoldersAndOtherCommandsGetThrowAwayOnes)
{
    const std::string callers = callerFolder("XDG_DATA_HOME").string() + "|" + callerFolder("XDG_CONFIG_HOME").string() +
                                "|" + callerFolder("XDG_CACHE_HOME").string() + "\n";
    struct Case
    {
        const char *name; // of the program the script runs
        bool keepsFolders;
    };
    for (const Case &c : {Case{"lumora", true}, Case{"record-something", false}}) {
        const fs::path program = home.path() / "bin" / c.name;
        fs::create_directories(program.parent_path());
        FileIO::writeFile(program, bytesOf(reportAndRecord));
        fs::permissions(program, fs::perms::owner_all);
        fs::remove_all(callerFolder("XDG_DATA_HOME"));

        const Run run = withDesktop({QString::fromStdString(program.string())});
        ASSERT_EQ(run.exitCode, 0) << run.errors;
        const std::string given = run.output.substr(0, run.output.find('|'));
        // Lumora's windows are on a display no screen shows: the terminal says
        // which, and how to look at it.
        EXPECT_EQ(run.errors.find("with-desktop: Lumora runs on the private display :") != std::string::npos,
                  c.keepsFolders)
            << run.errors;
        if (c.keepsFolders) {
            EXPECT_NE(run.errors.find("x11vnc -display :"), std::string::npos) << run.errors;
            EXPECT_EQ(run.output, callers);
            EXPECT_EQ(FileIO::readFile(callerFolder("XDG_DATA_HOME") / "com.lumora.Lumora/recording", UINT64_MAX), bytesOf("kept\n"));
        } else {
            EXPECT_NE(run.output, callers);
            EXPECT_FALSE(fs::exists(callerFolder("XDG_DATA_HOME")));
            EXPECT_FALSE(given.empty());
            EXPECT_FALSE(fs::exists(given)) << "the throw-away folders go with the desktop";
        }
    }
}

TEST_F(WithDesktopScript, RunRefusesADataRootThatTheDesktopWouldDelete)
{
    // Started from a shell inside the private desktop, Lumora would get its
    // throw-away folders: scripts/run says so and starts nothing (nor builds).
    const Run run = withDesktop({"sh", "-c", "scripts/run"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.errors.find("throw-away folder"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("scripts/with-desktop scripts/run"), std::string::npos) << run.errors;
    EXPECT_EQ(run.output, "");
}

} // namespace
