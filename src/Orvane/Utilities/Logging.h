#pragma once

#include "Platform/ML/Float16.h"
#include "Platform/ML/NumberText.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

// The speech engine's one leveled logger. It starts silent (level none).
// A message goes to the callback the host installed or, without one, to
// standard error as "Orvane: <message>". Signpost intervals mark the heavy
// stages; they are emitted only while a signpost sink is installed.
class Logging
{
public:
    enum class LogLevel : int { debug = 1, info = 2, error = 3, none = 4 };
    enum class LogType { debug, info, error, fault };
    using Callback = std::function<void(const std::string &)>;

    static std::optional<LogLevel> logLevel(int rawValue);
    static Logging &shared();

    // The level and the callback are guarded, so a host may change them while
    // other threads log; a message below the level costs one atomic read.
    LogLevel logLevel() const { return m_logLevel.load(std::memory_order_relaxed); }
    void setLogLevel(LogLevel level) { m_logLevel.store(level, std::memory_order_relaxed); }
    Callback loggingCallback() const;
    void setLoggingCallback(Callback callback);

    // Writes the message at the given type, whatever the level.
    void log(const std::string &message, LogType type);

    template<typename... Items>
    static void debug(const Items &...items) { emitLine(LogLevel::debug, LogType::debug, items...); }
    template<typename... Items>
    static void info(const Items &...items) { emitLine(LogLevel::info, LogType::info, items...); }
    template<typename... Items>
    static void error(const Items &...items) { emitLine(LogLevel::error, LogType::error, items...); }

    // Resident memory of this process in whole mebibytes. Throws FileError
    // when the kernel's figure could not be read: never 0 for that.
    static std::uint64_t getMemoryUsage();
    static void logCurrentMemoryUsage(const std::string &label);
    static std::string formatTimeWithPercentage(double time, double runs, double fullPipelineDuration);

    // Signposts.
    struct Signposter
    {
        std::string subsystem;
        std::string category;
    };
    struct SignpostEvent
    {
        enum class Kind { begin, end };
        Kind kind;
        std::string subsystem;
        std::string category;
        std::string name;
        std::uint64_t id;
        std::string message;
    };
    using SignpostSink = std::function<void(const SignpostEvent &)>;
    class SignpostIntervalState
    {
    public:
        std::uint64_t id() const { return m_id; }

    private:
        friend class Logging;
        std::uint64_t m_id = 0;
        std::shared_ptr<std::atomic<bool>> m_open = std::make_shared<std::atomic<bool>>(true);
    };
    static void setSignpostSink(SignpostSink sink);
    static SignpostIntervalState beginSignpost(const std::string &name, const Signposter &signposter);
    static void endSignpost(const std::string &name, const SignpostIntervalState &interval, const Signposter &signposter);

    struct FeatureExtractor { static const Signposter &signposter(); };
    struct AudioEncoding { static const Signposter &signposter(); };
    struct TranscribeTask { static const Signposter &signposter(); };

    // An item's plain text, as printing the value would give it.
    static std::string describe(const std::string &text) { return text; }
    static std::string describe(const char *text) { return text; }
    static std::string describe(bool value) { return value ? "true" : "false"; }
    static std::string describe(Float16 value) { return value.description(); }
    template<typename T>
    static std::string describe(const T &value)
    {
        if constexpr (std::is_floating_point_v<T>)
            return NumberText::describe(value);
        else if constexpr (std::is_arithmetic_v<T>)
            return std::to_string(value);
        else
            return value.description();
    }

    template<typename... Items>
    static std::string join(const std::string &separator, const Items &...items)
    {
        std::string message;
        bool first = true;
        ((message += (first ? "" : separator) + describe(items), first = false), ...);
        return message;
    }

private:
    Logging() = default;
    bool passes(LogLevel level) const
    {
        const LogLevel threshold = logLevel();
        return threshold != LogLevel::none && static_cast<int>(level) >= static_cast<int>(threshold);
    }
    template<typename... Items>
    static void emitLine(LogLevel level, LogType type, const Items &...items)
    {
        Logging &logging = shared();
        if (!logging.passes(level))
            return;
        logging.log(join(" ", items...), type);
    }

    std::atomic<LogLevel> m_logLevel{LogLevel::none};
    mutable std::mutex m_callbackLock; // guards m_callback
    std::shared_ptr<Callback> m_callback;
};
