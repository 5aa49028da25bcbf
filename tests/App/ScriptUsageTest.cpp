#include "Platform/Core/FileIO.h"
#include "Support/TestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;

// scripts/test and scripts/with-desktop given what they do not take: each names
// it and exits 2 before anything is installed, built or started. They run from
// a copy of the scripts folder whose install-deps only leaves a mark, so that
// the whole suite never starts when one of them goes on.
TEST(ScriptUsage, WhatAScriptDoesNotTakeIsRefusedBeforeAnythingRuns)
{
    const char *source = std::getenv("LUMORA_TEST_SOURCE_DIR");
    if (!source)
        GTEST_SKIP() << "LUMORA_TEST_SOURCE_DIR is not set (run through ctest)";
    TemporaryDirectory root;
    const fs::path scripts = root.path() / "scripts";
    fs::create_directories(scripts);
    for (const char *name : {"test", "jobs.sh", "steps.sh", "with-desktop", "desktop-services.sh"})
        fs::copy_file(fs::path(source) / "scripts" / name, scripts / name);
    const fs::path installed = root.path() / "installed";
    FileIO::writeFile(scripts / "install-deps", bytesOf("#!/bin/sh\ntouch '" + installed.string() + "'\nexit 3\n"), 0700);

    struct Case
    {
        const char *script;
        QStringList arguments;
        int exitCode;
        const char *said; // on the error output
    };
    const Case cases[] = {
        {"test", {"--bogus"}, 2, "unknown option '--bogus'"},
        {"test", {"-R", "Storage", "-Vx"}, 2, "unknown option '-Vx'"},
        // ctest reads neither a value glued to its option nor a word without one.
        {"test", {"-RStorage"}, 2, "unknown option '-RStorage'"},
        {"test", {"Storage"}, 2, "'Storage' is not an option"},
        {"test", {"-L"}, 2, "-L needs a value"},
        {"with-desktop", {}, 2, "usage: scripts/with-desktop command"},
        // What the README names goes on, to the install.
        {"test",
         {"-j", "2", "-R", "SpeakerDiarizer", "-L", "Storage", "-E", "Slow", "-N", "--output-on-failure", "-V",
          "--repeat", "until-fail:3"},
         3, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.script) + " " + c.arguments.join(' ').toStdString());
        fs::remove(installed);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("LUMORA_JOBS");
        process.setProcessEnvironment(environment);
        process.start(QString::fromStdString((scripts / c.script).string()), c.arguments);
        ASSERT_TRUE(process.waitForFinished(60000));
        const std::string errors = process.readAllStandardError().toStdString();
        EXPECT_EQ(process.exitCode(), c.exitCode) << errors;
        EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
        if (c.exitCode == 2) {
            EXPECT_NE(errors.find("usage: scripts/" + std::string(c.script)), std::string::npos) << errors;
            EXPECT_FALSE(fs::exists(installed));
        } else {
            EXPECT_TRUE(fs::exists(installed));
        }
    }
}

} // namespace
