#include "ChildProgram.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

ChildProgramRun runChildProgram(std::vector<std::string> words)
{
    std::vector<char *> arguments;
    for (std::string &word : words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    ChildProgramRun run;
    int pipe[2];
    if (::pipe(pipe) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe[0]);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    char buffer[256];
    for (ssize_t count; (count = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, std::size_t(count));
    ::close(pipe[0]);
    if (spawned != 0)
        return run;
    run.started = true;
    ::waitpid(child, &run.status, 0);
    return run;
}
