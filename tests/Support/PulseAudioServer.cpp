#include "Support/PulseAudioServer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(5);

// A module argument value in double quotes; the sink properties inside use single quotes.
std::string sinkModuleArguments(const PulseAudioServer::NullSink &sink)
{
    std::string properties;
    if (!sink.description.empty())
        properties += "device.description='" + sink.description + "'";
    for (const auto &[key, value] : sink.properties)
        properties += (properties.empty() ? "" : " ") + key + "='" + value + "'";
    std::string arguments = "sink_name=" + sink.name + " norewinds=1";
    if (!properties.empty())
        arguments += " sink_properties=\"" + properties + "\"";
    return arguments;
}

// Runs a program with `environment` (the whole environment, "NAME=value"),
// standard output and error going to `logFile`; its pid, or 0.
pid_t spawn(const std::vector<std::string> &arguments, const std::vector<std::string> &environment,
            const std::filesystem::path &logFile)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed ? 0 : pid;
}

std::vector<std::string> currentEnvironment()
{
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    return environment;
}

// Replaces (or adds) one variable in an environment list; an empty value removes it.
void setVariable(std::vector<std::string> &environment, const std::string &name, const std::string &value)
{
    std::erase_if(environment, [&](const std::string &entry) { return entry.rfind(name + "=", 0) == 0; });
    if (!value.empty())
        environment.push_back(name + "=" + value);
}

// Waits for a child to end; whether it did within `limit`.
bool reap(pid_t pid, std::chrono::milliseconds limit, int *status = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int ignored = 0;
    while (true) {
        const pid_t ended = waitpid(pid, status ? status : &ignored, WNOHANG);
        if (ended == pid || ended < 0)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string readFile(const std::filesystem::path &path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

} // namespace

PulseAudioServer::Options PulseAudioServer::ciLayout()
{
    Options options;
    options.sinks = {{"meeting_sink", "MeetingSink", {}}, {"mic_sink", "MicSink", {}}};
    options.defaultSink = "meeting_sink";
    options.defaultSource = "mic_sink.monitor";
    return options;
}

PulseAudioServer::PulseAudioServer(const Options &options)
{
    if (!start(options))
        stop();
}

PulseAudioServer::~PulseAudioServer()
{
    stop();
}

PulseConnection::Options PulseAudioServer::connectionOptions() const
{
    PulseConnection::Options options;
    options.serverAddress = m_address;
    return options;
}

bool PulseAudioServer::start(const Options &options)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-pulse-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        m_error = "cannot create a folder for the test sound server";
        return false;
    }
    m_folder = pattern;
    const std::filesystem::path socket = m_folder / "native";
    m_address = "unix:" + socket.string();

    // Anonymous access on a socket in our own folder: the folder's mode keeps others out.
    std::ofstream script(m_folder / "server.pa");
    script << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n";
    for (const NullSink &sink : options.sinks)
        script << "load-module module-null-sink " << sinkModuleArguments(sink) << "\n";
    if (options.defaultSink)
        script << "set-default-sink " << *options.defaultSink << "\n";
    if (options.defaultSource)
        script << "set-default-source " << *options.defaultSource << "\n";
    script.close();
    m_layout = options;
    return launch();
}

bool PulseAudioServer::launch()
{
    const std::filesystem::path socket = m_folder / "native";
    // The daemon keeps its runtime and state files in our folder, away from the session's server.
    std::vector<std::string> environment = currentEnvironment();
    std::filesystem::create_directories(m_folder / "run");
    std::filesystem::create_directories(m_folder / "state");
    std::filesystem::permissions(m_folder / "run", std::filesystem::perms::owner_all);
    setVariable(environment, "XDG_RUNTIME_DIR", (m_folder / "run").string());
    setVariable(environment, "PULSE_RUNTIME_PATH", (m_folder / "run").string());
    setVariable(environment, "PULSE_STATE_PATH", (m_folder / "state").string());
    setVariable(environment, "PULSE_SERVER", "");
    // Kept off the session bus, where the session's own server holds the
    // server's bus name (a second claim ends the daemon at start).
    setVariable(environment, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_folder / "no-bus").string());
    setVariable(environment, "DISPLAY", "");
    m_pid = spawn({"pulseaudio", "-n", "-F", (m_folder / "server.pa").string(), "--daemonize=no",
                   "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                   "--log-target=stderr"},
                  environment, m_folder / "server.log");
    if (m_pid <= 0) {
        m_error = "the test sound server needs `pulseaudio` (Debian package pulseaudio)";
        return false;
    }

    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    PulseConnection::Options probe = connectionOptions();
    probe.timeout = std::chrono::milliseconds(500);
    while (!std::filesystem::exists(socket) || !PulseConnection::open(probe)) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = 0;
            m_error = "the test sound server ended at start:\n" + readFile(m_folder / "server.log");
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            m_error = "the test sound server did not answer:\n" + readFile(m_folder / "server.log");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    if (m_exported)
        return true;
    if (const char *previous = std::getenv("PULSE_SERVER"))
        m_previousServerVariable = previous;
    ::setenv("PULSE_SERVER", m_address.c_str(), 1);
    m_exported = true;
    return true;
}

void PulseAudioServer::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    reap(m_pid, kStopLimit);
    m_pid = 0;
}

void PulseAudioServer::suspend()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGSTOP);
}

void PulseAudioServer::resume()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGCONT);
}

bool PulseAudioServer::restart()
{
    kill();
    m_error.clear();
    return launch();
}

void PulseAudioServer::stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        // A suspended daemon acts on the request only once it runs again.
        ::kill(m_pid, SIGCONT);
        if (!reap(m_pid, kStopLimit)) {
            ::kill(m_pid, SIGKILL);
            reap(m_pid, kStopLimit);
        }
        m_pid = 0;
    }
    if (m_exported) {
        if (m_previousServerVariable)
            ::setenv("PULSE_SERVER", m_previousServerVariable->c_str(), 1);
        else
            ::unsetenv("PULSE_SERVER");
        m_exported = false;
    }
    if (!m_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
        m_folder.clear();
    }
}

bool PulseAudioServer::pactl(const std::vector<std::string> &arguments) const
{
    if (!isRunning())
        return false;
    std::vector<std::string> command{"pactl", "--server=" + m_address};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const pid_t pid = spawn(command, currentEnvironment(), m_folder / "pactl.log");
    if (pid <= 0)
        return false;
    int status = 0;
    if (!reap(pid, kStartLimit, &status)) {
        ::kill(pid, SIGKILL);
        reap(pid, kStopLimit);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PulseAudioServer::addNullSink(const NullSink &sink)
{
    // pactl hands the arguments to the module parser as one text, as the script does.
    return pactl({"load-module", "module-null-sink", sinkModuleArguments(sink)});
}

bool PulseAudioServer::setDefaultSink(const std::string &name)
{
    return pactl({"set-default-sink", name});
}

bool PulseAudioServer::removeNullSinks()
{
    return pactl({"unload-module", "module-null-sink"});
}

bool PulseAudioServer::restoreNullSinks()
{
    bool loaded = true;
    for (const NullSink &sink : m_layout.sinks)
        loaded = addNullSink(sink) && loaded;
    return loaded;
}
