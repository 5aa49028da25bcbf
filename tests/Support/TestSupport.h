#pragma once

#include "Platform/Core/Bytes.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Media/Image.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// `name` in the folder of the running test program: fixtures kept between runs
// and pictures kept for a person to look at go there, whatever folder the
// program was started from.
std::filesystem::path besideTestProgram(const std::string &name);

// A fresh, empty folder that is removed with everything in it at the end.
class TemporaryDirectory
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;
    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Collects what the application prints while it lives.
class ConsoleCapture
{
public:
    ConsoleCapture();
    ~ConsoleCapture();
    std::vector<std::string> lines() const;
    // Lines that start with `prefix`.
    std::vector<std::string> linesStartingWith(const std::string &prefix) const;
    bool contains(const std::string &line) const;
    void clear();

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Collects the lines handed to the log sink (Console::setLogSink), from any
// thread, until stop() or its end.
class LoggedLines
{
public:
    LoggedLines();
    ~LoggedLines();
    LoggedLines(const LoggedLines &) = delete;
    LoggedLines &operator=(const LoggedLines &) = delete;
    void stop();
    std::vector<std::string> lines() const;
    // Lines that start with `prefix`.
    std::vector<std::string> linesStartingWith(const std::string &prefix) const;

private:
    mutable std::mutex m_lock; // guards m_lines
    std::vector<std::string> m_lines;
};

// An image with a distinct pattern, so that scaling and decoding can be checked.
Image makeTestImage(int width, int height);

// A small JPEG whose header claims `width` x `height` pixels: what a damaged or
// hostile file looks like to a decoder that trusts the header.
Bytes jpegClaimingSize(int width, int height);

// The image path the frame store gives a frame captured at `createdAt`
// ("2025-03-07T10:00:05Z", fractions of a second allowed), its date and time
// read as the local ones: "2025/03/07/10-00-05-000.jpg".
std::string frameImagePath(const std::string &createdAt);

// Mean absolute difference per channel between two images of the same size.
double meanDifference(const Image &a, const Image &b);

// How many times slower a program runs in a build with a sanitizer: every
// instrumented process, the recognition worker and the program itself included.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int sanitizerSlowdown = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int sanitizerSlowdown = 5;
#else
inline constexpr int sanitizerSlowdown = 1;
#endif
#else
inline constexpr int sanitizerSlowdown = 1;
#endif

// How many times slower than alone a program runs now on a machine shared with
// other work: one plus the work waiting for each core (the load average of the
// last minute over the cores). One on an idle machine.
double machineSlowdown();

// The time a live program is given to get something done, stretched by the
// sanitizer's slowdown and by how busy the machine is. A plain build on an idle
// machine keeps the limit as written.
std::chrono::milliseconds timeForLiveProgram(std::chrono::milliseconds limit);

// Runs the application's events, when there is an application, until `done` holds
// or `limit` passes; whether it held.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(10));
inline bool waitUntil(const std::function<bool()> &done, int milliseconds)
{
    return waitUntil(done, std::chrono::milliseconds(milliseconds));
}

// What `run` threw, as the code that catches it decides on it: its cause
// (causeOf) and its words. None when it threw nothing.
struct Thrown
{
    // None when the failure named no cause.
    std::optional<FailureCause> cause;
    std::string what;
};
std::optional<Thrown> thrownBy(const std::function<void()> &run);

// Whether a shared library whose file name contains `name` is mapped into
// this process (read from /proc/self/maps).
bool libraryIsMapped(const std::string &name);

// Runs `body` in a process of its own: this test program started again for
// the current case alone, so that what a process sets up once and keeps (a
// runtime loaded with the first model, clients configured for the process)
// starts fresh there and goes with it. The failures inside are reported as
// that process's error output, and fail the case. That process ends without
// ending the case's fixture: what must end with it (child processes, threads)
// is made inside `body`.
// How that process ends once `body` has run: through exit(), or at once,
// without the destructors of static objects (a process whose application
// object lives on, which Qt's static objects cannot go before).
enum class ProcessEnd { normally, withoutStaticDestructors };
void runInOwnProcess(const std::function<void()> &body, ProcessEnd end = ProcessEnd::normally);

// Sets or removes environment variables for as long as it lives, then puts back
// what each one held before (or removes it again), so that cases run in one
// process do not see each other's settings. A change of TZ takes effect at once.
class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    // The common cases: one variable set, or removed, for the scope.
    ScopedEnvironment(const std::string &name, const std::string &value) { set(name, value); }
    ScopedEnvironment(const std::string &name, std::nullopt_t) { unset(name); }
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

    void set(const std::string &name, const std::string &value);
    void unset(const std::string &name);

private:
    void save(const std::string &name);

    // The value each changed variable had before its first change here.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Watches a folder and every folder below it (as they are when it starts)
// for anything opening or reading them or their files, through the kernel's
// inotify: what a test shows was never read outside a confined folder. Given
// a plain file, it watches that file alone, however it is reached: by any of
// its names, a second one in another folder included.
class ReadWatch
{
public:
    explicit ReadWatch(const std::filesystem::path &folder);
    ~ReadWatch();
    ReadWatch(const ReadWatch &) = delete;
    ReadWatch &operator=(const ReadWatch &) = delete;

    // The names opened or read since the watch began (or the last call), as
    // "<folder>/<name>"; the folder's own path when it was opened itself.
    std::vector<std::string> reads();

private:
    int m_descriptor = -1;
    std::map<int, std::filesystem::path> m_folders;
};

// The files by which the model catalogue counts a folder as an installed speech
// model ("config.json" and each required compiled model's whole description
// and weights), with nothing loadable in them: for tests of the catalogue's
// lists, not of loading. They name a program that this process defines and
// that does not compile.
void writeSpeechModelFiles(const std::filesystem::path &folder);
// A speech model folder in the hub's own format, which this build cannot load:
// compiled model folders with their marker but no weights, and "config.json".
void writeOtherFormatSpeechModel(const std::filesystem::path &folder);
