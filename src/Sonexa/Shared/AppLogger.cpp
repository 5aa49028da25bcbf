#include "Sonexa/Shared/AppLogger.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/DateFormatting.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

std::mutex &globalsLock()
{
    static std::mutex lock;
    return lock;
}

std::string &defaultSubsystemStorage()
{
    static std::string subsystem = "com.sonexalabs";
    return subsystem;
}

// Shared so that a line in flight keeps its sink while another thread replaces it.
std::shared_ptr<const AppLogger::Sink> &sinkStorage()
{
    static std::shared_ptr<const AppLogger::Sink> sink;
    return sink;
}

std::shared_ptr<const AppLogger::Sink> currentSink()
{
    std::lock_guard guard(globalsLock());
    return sinkStorage();
}

// The system log's priority for each level: notice is the log's default type,
// a warning is logged as an error, a fault as a critical condition.
int syslogPriority(AppLogger::Level level)
{
    switch (level) {
    case AppLogger::Level::debug:
        return LOG_DEBUG;
    case AppLogger::Level::info:
        return LOG_INFO;
    case AppLogger::Level::notice:
        return LOG_NOTICE;
    case AppLogger::Level::warning:
    case AppLogger::Level::error:
        return LOG_ERR;
    case AppLogger::Level::fault:
        return LOG_CRIT;
    }
    return LOG_NOTICE;
}

const char *consoleLabel(AppLogger::Level level)
{
    switch (level) {
    case AppLogger::Level::debug:
        return "DEBUG";
    case AppLogger::Level::info:
        return "INFO";
    case AppLogger::Level::notice:
        return "NOTICE";
    case AppLogger::Level::warning:
        return "WARN";
    case AppLogger::Level::error:
        return "ERROR";
    case AppLogger::Level::fault:
        return "FAULT";
    }
    return "NOTICE";
}

bool isMirrored(AppLogger::Level level)
{
    return level >= AppLogger::Level::warning;
}

} // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue)
{
    if (rawValue < static_cast<int>(Level::debug) || rawValue > static_cast<int>(Level::fault))
        return std::nullopt;
    return static_cast<Level>(rawValue);
}

void AppLogger::setSink(Sink sink)
{
    auto shared = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::lock_guard guard(globalsLock());
    sinkStorage() = std::move(shared);
}

std::string AppLogger::defaultSubsystem()
{
    std::lock_guard guard(globalsLock());
    return defaultSubsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem)
{
    std::lock_guard guard(globalsLock());
    defaultSubsystemStorage() = std::move(subsystem);
}

AppLogger::AppLogger(std::string category, const Clock &clock)
    : AppLogger(defaultSubsystem(), std::move(category), clock)
{
}

AppLogger::AppLogger(std::string subsystem, std::string category, const Clock &clock)
    : m_subsystem(std::move(subsystem)), m_category(std::move(category)), m_clock(&clock)
{
}

void AppLogger::log(Level level, std::string_view message) const
{
    // The system log keeps subsystem and category in the line itself; it never
    // echoes to standard error, which carries only the mirror lines below.
    const std::string text = m_subsystem + " [" + m_category + "] " + std::string(message);
    syslog(LOG_USER | syslogPriority(level), "%s", text.c_str());

    if (const auto sink = currentSink())
        (*sink)(Line{level, m_subsystem, m_category, std::string(message)});

    if (isMirrored(level))
        writeConsoleLine(level, message);
}

void AppLogger::writeConsoleLine(Level level, std::string_view message) const
{
    std::string line = "[" + DateFormatting::format(m_clock->now(), "HH:mm:ss.SSS") + "] [" + consoleLabel(level) +
                       "] [Sonexa." + m_category + "] ";
    line.append(message);
    line.push_back('\n');
    // One write call, so that lines of concurrent threads never interleave.
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
        Console::print(std::string("Failed to write to stderr: ") + std::strerror(errno));
    }
}
