#pragma once

// Runs of the built program on a private data root, for the end-to-end tests
// of transcription: its home, its run until a job ends, and the job's status.
#include "Platform/Core/FileIO.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"
#include "Support/ConverterScripts.h"
#include "Support/TestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace ProgramRunSupport {

namespace fs = std::filesystem;

inline std::string lumoraBinary()
{
    const char *path = std::getenv("LUMORA_BINARY");
    return path && *path ? path : LUMORA_BUILT_BINARY;
}

// `file` sealed into the data root as an imported recording of `seconds`,
// with its pending job, whose id is returned.
inline std::int64_t addSealedImport(const fs::path &dataRoot, const fs::path &file, double seconds, std::int64_t &recording)
{
    EncryptionKeyManager keys(dataRoot);
    FileEncryptor encryptor(keys);
    const fs::path audio = dataRoot / "Audio" / "import-1.m4a";
    fs::create_directories(audio.parent_path());
    FileIO::writeFile(audio.string() + ".enc", encryptor.encrypt(FileIO::readFile(file, UINT64_MAX)));

    Database database(dataRoot / "db.sqlite", keys);
    Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                               "isMeeting) VALUES ('2025-03-07T10:00:00Z', '2025-03-07T10:00:04Z', ?, ?, "
                               "'imported', 'completed', 0)");
    insert.bind(1, audio.string());
    insert.bind(2, seconds);
    recording = insert.insert();
    return database.insertTranscriptionJob(recording);
}

// A private home for one run of the built program.
struct ProgramHome
{
    ProgramHome()
    {
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        fs::create_directories(config / "com.lumora");
        FileIO::writeFile(config / "com.lumora" / "Lumora.conf",
                          bytesOf("[General]\nhasCompletedOnboarding=true\nscreenCaptureEnabled=false\n"));
    }

    TemporaryDirectory home;
    const fs::path dataRoot = home.path() / "data";
    const fs::path config = home.path() / "config";
    const fs::path runtime = home.path() / "runtime";
};

struct ProgramRun
{
    bool ended = false; // the job's end was reported or the program exited in time
    QByteArray output;
};

// Runs the program on the home's data root until it reports how `job` ended
// (or exits, or `patience` passes), then stops it.
inline ProgramRun runUntilJobEnds(const ProgramHome &home, std::int64_t job, std::chrono::seconds patience,
                           const std::map<QString, QString> &extraEnvironment = {})
{
    QProcess lumora;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LUMORA_DATA_DIR", QString::fromStdString(home.dataRoot.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(home.config.string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.runtime.string()));
    environment.insert("OMP_THREAD_LIMIT", "1");
    for (const auto &[name, value] : extraEnvironment)
        environment.insert(name, value);
    lumora.setProcessEnvironment(environment);
    lumora.setProcessChannelMode(QProcess::MergedChannels);
    lumora.start(QString::fromStdString(lumoraBinary()), {});
    if (!lumora.waitForStarted())
        return {false, "the program did not start"};

    QByteArray output;
    const std::string done = "TranscriptionQueue: Job " + std::to_string(job) + " ";
    const bool ended = waitUntil(
        [&] {
            output += lumora.readAll();
            return output.contains(QByteArray::fromStdString(done)) || lumora.state() == QProcess::NotRunning;
        },
        timeForLiveProgram(patience));
    ::kill(pid_t(lumora.processId()), SIGTERM);
    lumora.waitForFinished(timeForLiveProgram(std::chrono::seconds(20)).count());
    output += lumora.readAll();
    return {ended, output};
}

inline std::string jobStatus(Database &database, std::int64_t job)
{
    Statement status(database, "SELECT status FROM transcriptionJob WHERE id = ?");
    status.bind(1, job);
    return status.next() ? status.columnText(0) : "(no job)";
}

}
