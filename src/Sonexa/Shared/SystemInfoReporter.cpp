#include "Sonexa/Shared/SystemInfoReporter.h"

#include "Sonexa/Shared/AppLogger.h"
#include "Sonexa/Shared/SystemInfo.h"

SystemInfoReporter &SystemInfoReporter::shared()
{
    static SystemInfoReporter reporter([] { return SystemInfo::summary(); });
    return reporter;
}

SystemInfoReporter::SystemInfoReporter(SummarySource summary) : m_summary(std::move(summary)) {}

void SystemInfoReporter::logIfNeeded(const AppLogger &logger)
{
    std::lock_guard guard(m_lock);
    if (m_didLog)
        return;
    m_didLog = true;
    logger.info("Host environment: " + m_summary());
}
