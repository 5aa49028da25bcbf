#pragma once

#include <QProcess>

#include <filesystem>
#include <string>

// A `paplay` child playing an audio file into a sink of the sound server the
// process talks to, until the player goes.
class PaplayPlayer
{
public:
    PaplayPlayer(const std::filesystem::path &file, const std::string &sink);
    ~PaplayPlayer();
    PaplayPlayer(const PaplayPlayer &) = delete;
    PaplayPlayer &operator=(const PaplayPlayer &) = delete;

    // The child's process id, which its sink input carries.
    qint64 pid() const { return m_process.processId(); }
    // Whether the child has played the whole file (or could not start).
    bool hasEnded() const { return m_process.state() == QProcess::NotRunning; }
    // Whether the `paplay` command is there to play anything.
    static bool isInstalled();

private:
    QProcess m_process;
};
