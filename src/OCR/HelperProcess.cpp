#include "OCR/HelperProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char **environ;

namespace {

struct FileActions
{
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes
{
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

std::pair<FileDescriptor, FileDescriptor> makePipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

std::vector<std::string> environmentWith(const std::vector<std::string> &extra)
{
    std::vector<std::string> result;
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string variable(*entry);
        const std::string name = variable.substr(0, variable.find('='));
        bool replaced = false;
        for (const std::string &override : extra)
            replaced = replaced || override.substr(0, override.find('=')) == name;
        if (!replaced)
            result.push_back(variable);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

std::vector<char *> pointersTo(std::vector<std::string> &texts)
{
    std::vector<char *> pointers;
    for (std::string &text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

std::unique_ptr<HelperProcess> HelperProcess::launch(const std::filesystem::path &program,
                                                     const std::vector<std::string> &arguments,
                                                     const std::vector<std::string> &extraEnvironment)
{
    auto [inputRead, inputWrite] = makePipe();
    auto [outputRead, outputWrite] = makePipe();

    FileActions files;
    posix_spawn_file_actions_adddup2(&files.actions, inputRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files.actions, outputWrite.get(), STDOUT_FILENO);

    // The child starts with default signal handling and nothing blocked, whatever
    // the spawning thread ignores or blocks.
    SpawnAttributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes.attributes, &none);
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = environmentWith(extraEnvironment);
    std::vector<char *> argvPointers = pointersTo(argv);
    std::vector<char *> envpPointers = pointersTo(envp);

    pid_t pid = 0;
    const int error = posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attributes,
                                  argvPointers.data(), envpPointers.data());
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "posix_spawn");
    return std::unique_ptr<HelperProcess>(new HelperProcess(pid, std::move(inputWrite), std::move(outputRead)));
}

HelperProcess::HelperProcess(pid_t pid, FileDescriptor input, FileDescriptor output)
    : m_pid(pid), m_input(std::move(input)), m_output(std::move(output))
{
}

HelperProcess::~HelperProcess()
{
    m_input.reset();
    m_output.reset();
    if (m_reaped)
        return;
    ::kill(m_pid, SIGKILL);
    // A killed child is gone within moments; collecting it here leaves neither a
    // zombie nor a thread behind.
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool HelperProcess::isRunning()
{
    if (m_reaped)
        return false;
    int status = 0;
    const pid_t result = ::waitpid(m_pid, &status, WNOHANG);
    if (result == 0)
        return true;
    m_reaped = true;
    return false;
}
