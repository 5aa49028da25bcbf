#pragma once

#include <memory>
#include <vector>

class QProcess;

// Other work on the machine: shell loops that each keep a core busy for as
// long as the object lives, killed and reaped when it goes.
class BusyProcesses
{
public:
    explicit BusyProcesses(int count);
    ~BusyProcesses();
    BusyProcesses(const BusyProcesses &) = delete;
    BusyProcesses &operator=(const BusyProcesses &) = delete;

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

// CPU time of the whole process (every thread) so far, in seconds.
double processCpuSeconds();

// The machine's load average over the last minute: other work that a
// benchmark's figures share the cores with.
double machineLoad();
