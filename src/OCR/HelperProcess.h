#pragma once

#include "Platform/Core/FileDescriptor.h"

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// A child process whose standard input and output are pipes held by the parent.
// Dropping it kills the child (when it has not ended yet), closes both pipes and
// reaps the child before it returns, so that no zombie is left behind. It belongs
// to one thread at a time; only kill(pid()) may come from another thread, and
// only while the owner has not reaped the child.
class HelperProcess
{
public:
    // Starts `program` with `arguments` and the parent's environment plus
    // `extraEnvironment` ("NAME=value" entries replace variables of the same name).
    // Throws std::system_error when the process cannot be started.
    static std::unique_ptr<HelperProcess> launch(const std::filesystem::path &program,
                                                 const std::vector<std::string> &arguments,
                                                 const std::vector<std::string> &extraEnvironment);
    ~HelperProcess();
    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;

    pid_t pid() const { return m_pid; }
    int input() const { return m_input.get(); }   // write end of the child's standard input
    int output() const { return m_output.get(); } // read end of the child's standard output

    // False once the child has ended (it is reaped then).
    bool isRunning();

private:
    HelperProcess(pid_t pid, FileDescriptor input, FileDescriptor output);

    pid_t m_pid;
    bool m_reaped = false;
    FileDescriptor m_input;
    FileDescriptor m_output;
};
