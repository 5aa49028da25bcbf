#include "Platform/Core/Console.h"

#include <cstdio>
#include <mutex>

namespace Console {
namespace {
std::mutex &outputLock()
{
    static std::mutex lock;
    return lock;
}
Sink &currentSink()
{
    static Sink sink;
    return sink;
}
Sink &currentLogSink()
{
    static Sink sink;
    return sink;
}
} // namespace

void print(std::string_view line)
{
    std::lock_guard guard(outputLock());
    if (currentSink()) {
        currentSink()(std::string(line));
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void log(std::string_view category, std::string_view message)
{
    std::lock_guard guard(outputLock());
    std::fprintf(stderr, "%.*s: %.*s\n", int(category.size()), category.data(), int(message.size()), message.data());
    std::fflush(stderr);
    if (currentLogSink())
        currentLogSink()(std::string(category) + ": " + std::string(message));
}

void setSink(Sink sink)
{
    std::lock_guard guard(outputLock());
    currentSink() = std::move(sink);
}

void setLogSink(Sink sink)
{
    std::lock_guard guard(outputLock());
    currentLogSink() = std::move(sink);
}

} // namespace Console
