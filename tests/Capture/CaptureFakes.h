#pragma once

#include "Capture/MeetingDetector.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Console.h"
#include "Platform/Services/ScreenSource.h"
#include "Support/TestSupport.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Collects the log lines written while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        Console::setLogSink([this](const std::string &line) {
            std::lock_guard guard(m_lock);
            m_lines.push_back(line);
        });
    }
    ~LogCapture() { Console::setLogSink(nullptr); }
    std::vector<std::string> lines() const
    {
        std::lock_guard guard(m_lock);
        return m_lines;
    }
    int count(const std::string &line) const
    {
        const auto all = lines();
        return int(std::count(all.begin(), all.end(), line));
    }
    bool contains(const std::string &line) const { return count(line) > 0; }
    void clear()
    {
        std::lock_guard guard(m_lock);
        m_lines.clear();
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// A manual clock that also remembers every sleep and timed wait it was asked for.
class RecordingClock : public ManualClock
{
public:
    void sleepFor(Duration duration) override
    {
        record(duration);
        ManualClock::sleepFor(duration);
    }
    bool waitUntil(std::condition_variable &condition, std::unique_lock<std::mutex> &lock, SteadyTime deadline,
                   const std::function<bool()> &done) override
    {
        if (!done())
            record(deadline - steadyNow());
        return ManualClock::waitUntil(condition, lock, deadline, done);
    }
    std::vector<double> sleeps() const
    {
        std::lock_guard guard(m_sleepLock);
        return m_sleeps;
    }

private:
    void record(Duration duration)
    {
        std::lock_guard guard(m_sleepLock);
        m_sleeps.push_back(std::chrono::duration<double>(duration).count());
    }

    mutable std::mutex m_sleepLock;
    std::vector<double> m_sleeps;
};

// A desktop of scripted displays whose streams deliver frames only when told.
class FakeScreenSource : public ScreenSource
{
public:
    class Stream : public DisplayStream
    {
    public:
        Stream(FakeScreenSource &source, ScreenDisplay display, FrameHandler onFrame, ErrorHandler onError)
            : display(display), onFrame(std::move(onFrame)), onError(std::move(onError)), m_source(source)
        {
        }
        void startCapture() override { m_source.startStream(*this); }
        void stopCapture() override { running = false; }

        ScreenDisplay display;
        FrameHandler onFrame;
        ErrorHandler onError;
        std::atomic<bool> running{false};

    private:
        FakeScreenSource &m_source;
    };

    std::vector<ScreenDisplay> shareableDisplays() override
    {
        std::lock_guard guard(lock);
        if (!contentError.empty())
            throw ScreenSourceError(contentError);
        return displays;
    }
    std::optional<std::uint32_t> mainScreenDisplayID() override
    {
        std::lock_guard guard(lock);
        return mainDisplay;
    }
    std::unique_ptr<DisplayStream> makeStream(const ScreenDisplay &display, const DisplayStreamConfiguration &,
                                              FrameHandler onFrame, ErrorHandler onError) override
    {
        auto stream = std::make_shared<Stream>(*this, display, std::move(onFrame), std::move(onError));
        std::lock_guard guard(lock);
        streams.push_back(stream);
        return std::make_unique<Handle>(stream);
    }

    void startStream(Stream &stream)
    {
        const int concurrent = ++m_startsUnderWay;
        maxConcurrentStarts = std::max(maxConcurrentStarts.load(), concurrent);
        std::function<void()> hook;
        bool fail = false;
        {
            std::lock_guard guard(lock);
            hook = beforeStart;
            if (startFailures > 0) {
                --startFailures;
                fail = true;
            }
        }
        if (hook)
            hook();
        --m_startsUnderWay;
        if (fail)
            throw ScreenSourceError("The stream did not start");
        stream.running = true;
        ++startedStreams;
    }

    // The newest stream made.
    std::shared_ptr<Stream> latest()
    {
        std::lock_guard guard(lock);
        return streams.empty() ? nullptr : streams.back();
    }
    int runningStreams()
    {
        std::lock_guard guard(lock);
        return int(std::count_if(streams.begin(), streams.end(), [](const auto &s) { return s->running.load(); }));
    }

    std::mutex lock; // guards the scripted fields
    std::vector<ScreenDisplay> displays{{7, 0, 0, 64, 48}};
    std::optional<std::uint32_t> mainDisplay;
    std::string contentError;
    int startFailures = 0;
    std::function<void()> beforeStart;
    std::vector<std::shared_ptr<Stream>> streams;
    std::atomic<int> startedStreams{0};
    std::atomic<int> maxConcurrentStarts{0};

private:
    // What the manager owns: dropping it stops the stream, as a real stream does.
    class Handle : public DisplayStream
    {
    public:
        explicit Handle(std::shared_ptr<Stream> stream) : m_stream(std::move(stream)) {}
        ~Handle() override { m_stream->stopCapture(); }
        void startCapture() override { m_stream->startCapture(); }
        void stopCapture() override { m_stream->stopCapture(); }

    private:
        std::shared_ptr<Stream> m_stream;
    };

    std::atomic<int> m_startsUnderWay{0};
};

// Debounce timers that fire only when the test says so.
class FakeTimers
{
public:
    struct Pending
    {
        double seconds = 0;
        std::function<void()> fire;
        bool cancelled = false;
    };

    MeetingDetector::TimerFactory factory()
    {
        return [this](double seconds, std::function<void()> fire) {
            auto pending = std::make_shared<Pending>(Pending{seconds, std::move(fire)});
            made.push_back(pending);
            return std::make_unique<Handle>(pending);
        };
    }
    int pendingCount() const
    {
        return int(std::count_if(made.begin(), made.end(), [](const auto &timer) { return !timer->cancelled; }));
    }
    // Fires the last timer made, as the event loop would; whether it was still pending.
    bool fireLast()
    {
        if (made.empty() || made.back()->cancelled)
            return false;
        auto fire = made.back()->fire;
        fire();
        return true;
    }
    std::vector<std::shared_ptr<Pending>> made;

private:
    struct Handle : MeetingDetector::DebounceTimer
    {
        explicit Handle(std::shared_ptr<Pending> pending) : pending(std::move(pending)) {}
        ~Handle() override { pending->cancelled = true; }
        std::shared_ptr<Pending> pending;
    };
};
