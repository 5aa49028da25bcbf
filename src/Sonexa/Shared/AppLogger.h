#pragma once

#include "Platform/Core/Clock.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The diarization library's logger. Every line goes to the system log (syslog)
// under a subsystem and the category of the component that logs it; warnings,
// errors and faults are also mirrored as one formatted line on standard error:
// "[HH:mm:ss.SSS] [WARN] [Sonexa.<category>] <message>". Logging never fails
// toward its caller.
class AppLogger
{
public:
    enum class Level { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };
    // The level with that raw value, or none.
    static std::optional<Level> levelFromRawValue(int rawValue);

    // One logged line as the process-wide sink sees it.
    struct Line
    {
        Level level = Level::debug;
        std::string subsystem;
        std::string category;
        std::string message;
    };
    using Sink = std::function<void(const Line &line)>;
    // Observes every line of every level besides its usual destinations; an empty sink stops observing.
    static void setSink(Sink sink);

    // The subsystem of loggers made with a category only, read when such a logger is made.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    explicit AppLogger(std::string category, const Clock &clock = Clock::system());
    AppLogger(std::string subsystem, std::string category, const Clock &clock = Clock::system());

    const std::string &subsystem() const { return m_subsystem; }
    const std::string &category() const { return m_category; }

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

private:
    void log(Level level, std::string_view message) const;
    void writeConsoleLine(Level level, std::string_view message) const;

    std::string m_subsystem;
    std::string m_category;
    const Clock *m_clock;
};
