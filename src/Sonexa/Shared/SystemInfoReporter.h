#pragma once

#include <functional>
#include <mutex>
#include <string>

class AppLogger;

// Logs the host description at most once, however many callers ask at once.
class SystemInfoReporter
{
public:
    using SummarySource = std::function<std::string()>;

    // The process's reporter, created on first use, describing this host.
    static SystemInfoReporter &shared();

    explicit SystemInfoReporter(SummarySource summary);

    // The first call logs "Host environment: " followed by the summary at info level; later calls do nothing.
    void logIfNeeded(const AppLogger &logger);

private:
    SummarySource m_summary;
    std::mutex m_lock; // guards m_didLog and orders the one report before every later caller returns
    bool m_didLog = false;
};
