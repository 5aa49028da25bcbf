#include "BusyProcesses.h"

#include <QProcess>

#include <cstdlib>
#include <ctime>

BusyProcesses::BusyProcesses(int count)
{
    for (int i = 0; i < count; ++i) {
        auto process = std::make_unique<QProcess>();
        process->start("/bin/sh", {"-c", "while :; do :; done"});
        process->waitForStarted(10'000);
        m_processes.push_back(std::move(process));
    }
}

BusyProcesses::~BusyProcesses()
{
    for (const auto &process : m_processes) {
        process->kill();
        process->waitForFinished(10'000);
    }
}

double machineLoad()
{
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}
