#include "Orvane/Utilities/Logging.h"

#include "Platform/Core/FileIO.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace {
std::mutex signpostLock; // guards signpostSink
std::shared_ptr<Logging::SignpostSink> signpostSink;
std::atomic<std::uint64_t> nextSignpostId{1};

std::shared_ptr<Logging::SignpostSink> currentSink()
{
    std::lock_guard guard(signpostLock);
    return signpostSink;
}
}

std::optional<Logging::LogLevel> Logging::logLevel(int rawValue)
{
    if (rawValue < 1 || rawValue > 4)
        return std::nullopt;
    return static_cast<LogLevel>(rawValue);
}

Logging &Logging::shared()
{
    static Logging instance;
    return instance;
}

Logging::Callback Logging::loggingCallback() const
{
    std::lock_guard guard(m_callbackLock);
    return m_callback ? *m_callback : Callback();
}

void Logging::setLoggingCallback(Callback callback)
{
    std::lock_guard guard(m_callbackLock);
    m_callback = callback ? std::make_shared<Callback>(std::move(callback)) : nullptr;
}

void Logging::log(const std::string &message, LogType)
{
    std::shared_ptr<Callback> callback;
    {
        std::lock_guard guard(m_callbackLock);
        callback = m_callback;
    }
    if (callback) {
        (*callback)(message);
        return;
    }
    std::fprintf(stderr, "Orvane: %s\n", message.c_str());
}

std::uint64_t Logging::getMemoryUsage()
{
    const Bytes bytes = FileIO::readFile("/proc/self/statm", 4096);
    std::istringstream statm(std::string(bytes.begin(), bytes.end()));
    std::uint64_t sizePages = 0;
    std::uint64_t residentPages = 0;
    if (!(statm >> sizePages >> residentPages))
        throw FileError::withMessage("/proc/self/statm does not give the process's size", EINVAL);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return (residentPages * static_cast<std::uint64_t>(pageSize > 0 ? pageSize : 4096)) >> 20;
}

void Logging::logCurrentMemoryUsage(const std::string &label)
{
    try {
        debug(label + " - Memory usage: " + std::to_string(getMemoryUsage()) + " MB");
    } catch (const FileError &error) {
        debug(label + " - Memory usage could not be looked at: " + error.what());
    }
}

std::string Logging::formatTimeWithPercentage(double time, double runs, double fullPipelineDuration)
{
    const double milliseconds = time * 1000;
    const double perRun = runs > 0 ? milliseconds / runs : 0;
    // A zero total gives not-a-number; print it without the sign bit the
    // hardware's 0/0 carries.
    double share = milliseconds / fullPipelineDuration * 100;
    if (std::isnan(share))
        share = std::numeric_limits<double>::quiet_NaN();
    char text[128];
    std::snprintf(text, sizeof text, "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", milliseconds, runs, perRun, share);
    return text;
}

void Logging::setSignpostSink(SignpostSink sink)
{
    std::lock_guard guard(signpostLock);
    signpostSink = sink ? std::make_shared<SignpostSink>(std::move(sink)) : nullptr;
}

Logging::SignpostIntervalState Logging::beginSignpost(const std::string &name, const Signposter &signposter)
{
    SignpostIntervalState state;
    state.m_id = nextSignpostId++;
    if (const auto sink = currentSink())
        (*sink)({SignpostEvent::Kind::begin, signposter.subsystem, signposter.category, name, state.m_id, ""});
    return state;
}

void Logging::endSignpost(const std::string &name, const SignpostIntervalState &interval, const Signposter &signposter)
{
    const auto sink = currentSink();
    if (!sink)
        return;
    const bool wasOpen = interval.m_open->exchange(false);
    (*sink)({SignpostEvent::Kind::end, signposter.subsystem, signposter.category, name, interval.m_id,
             wasOpen ? "" : "[Error] Interval already ended"});
}

const Logging::Signposter &Logging::FeatureExtractor::signposter()
{
    static const Signposter instance{"com.quillon.orvane", "FeatureExtractor"};
    return instance;
}

const Logging::Signposter &Logging::AudioEncoding::signposter()
{
    static const Signposter instance{"com.quillon.orvane", "AudioEncoding"};
    return instance;
}

const Logging::Signposter &Logging::TranscribeTask::signposter()
{
    static const Signposter instance{"com.quillon.orvane", "TranscribeTask"};
    return instance;
}
