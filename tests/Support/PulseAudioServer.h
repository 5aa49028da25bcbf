#pragma once

#include "Platform/Services/PulseAudio/PulseConnection.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// A private sound server for one test: a `pulseaudio` daemon of its own on a
// socket in a temporary folder, with null sinks like the CI's, ended by its
// pid. Switching its defaults never disturbs tests that run beside it. While
// it runs, PULSE_SERVER names it, so code under test that connects to "the"
// server (no address given) reaches this one.
//
//     PulseAudioServer server;
//     if (!server.isRunning())
//         GTEST_SKIP() << server.error();
class PulseAudioServer
{
public:
    struct NullSink
    {
        std::string name;
        std::string description; // "device.description"; none when empty
        // Further sink properties ("device.bus" = "usb", ...).
        std::map<std::string, std::string> properties;
    };

    struct Options
    {
        std::vector<NullSink> sinks;
        std::optional<std::string> defaultSink;
        std::optional<std::string> defaultSource;
    };

    // The CI's layout: "meeting_sink" (described "MeetingSink") is the default
    // sink, "mic_sink.monitor" the default source.
    static Options ciLayout();

    explicit PulseAudioServer(const Options &options = ciLayout());
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer &) = delete;
    PulseAudioServer &operator=(const PulseAudioServer &) = delete;

    bool isRunning() const { return m_pid > 0; }
    // Why the server did not start (for the test's skip message).
    const std::string &error() const { return m_error; }
    // "unix:" and the socket's path.
    const std::string &address() const { return m_address; }
    PulseConnection::Options connectionOptions() const;

    // Changes made while it runs; whether the server took them.
    bool addNullSink(const NullSink &sink);
    bool setDefaultSink(const std::string &name);
    // Unloads every null sink (their monitors go with them), and loads the
    // layout's sinks again; the server's default sink and source come back with them.
    bool removeNullSinks();
    bool restoreNullSinks();

    // Ends the daemon at once (SIGKILL), as a crashed server ends: its clients
    // lose their connections. restart() brings it back with its layout on the
    // same socket.
    void kill();
    bool restart();
    // Stops the daemon where it is (SIGSTOP) and lets it go on (SIGCONT): while
    // suspended it still accepts connections on its socket but answers nothing,
    // as a hung server does.
    void suspend();
    void resume();

private:
    bool start(const Options &options);
    bool launch();
    void stop();
    // Runs pactl against this server; whether it succeeded.
    bool pactl(const std::vector<std::string> &arguments) const;

    Options m_layout;
    std::filesystem::path m_folder;
    std::string m_address;
    std::string m_error;
    pid_t m_pid = 0;
    bool m_exported = false;
    std::optional<std::string> m_previousServerVariable;
};
