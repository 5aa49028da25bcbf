#pragma once

#include "OCR/HelperProcess.h"
#include "OCR/OCRHelperProtocol.h"
#include "OCR/RecognizedLine.h"
#include "Platform/Core/SerialQueue.h"
#include "Platform/Core/TimerQueue.h"
#include "Platform/Media/Image.h"

#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The application's side of one text-recognition worker process: starts the worker
// on the first request, sends one request at a time, kills the worker when it does
// not answer in time, replaces a dead worker on the next request and, for the live
// channel, reports to OCRStatus when recognition keeps failing.
//
// Threads: recognize() may be called from any number of threads at once; the
// exchanges with the worker run one at a time on the client's own queue. stop()
// and the destructor may be called from any thread but that queue's. The worker
// is killed and reaped when the client stops or goes, so none outlives it.
class OCRHelperClient
{
public:
    // Creates the live and backfill clients for the given executable, replacing any
    // earlier ones. Starts no process. The clients live until the process ends.
    static void configure(const std::filesystem::path &executable);
    // Absent until configure() has run.
    static std::shared_ptr<OCRHelperClient> live();
    static std::shared_ptr<OCRHelperClient> backfill();
    // Stops both configured clients (the application's quit).
    static void stopAll();

    OCRHelperClient(std::string name, std::filesystem::path executable, std::vector<std::string> arguments,
                    double timeout, bool reportsStatus);
    ~OCRHelperClient();
    OCRHelperClient(const OCRHelperClient &) = delete;
    OCRHelperClient &operator=(const OCRHelperClient &) = delete;

    RecognitionResult recognize(const Image &image, bool accurate, bool languageCorrection);

    // Ends the client's work for good: kills the worker, waits for the exchange at
    // hand (which then fails) and reaps the worker. Later requests are answered
    // with nothing and start no worker. Idempotent; the destructor calls it.
    void stop();

    const std::string &name() const { return m_name; }
    double timeout() const { return m_timeout; }
    bool reportsStatus() const { return m_reportsStatus; }
    // The worker running now, 0 when none is known (diagnostics and tests).
    pid_t workerProcessId() const;
    int consecutiveFailures();

    static constexpr int maxWaiters = 4;

private:
    bool acquire();
    void release();
    bool isStopped() const;
    std::optional<std::vector<OCRHelperProtocol::Line>> roundTrip(const Bytes &request);
    HelperProcess *runningProcess();
    void stopProcess();
    void recordFailure();
    void recordSuccess();

    const std::string m_name;
    const std::filesystem::path m_executable;
    const std::vector<std::string> m_arguments;
    const double m_timeout;
    const bool m_reportsStatus;

    std::mutex m_lock; // guards m_busy and m_waiters
    bool m_busy = false;
    std::deque<std::shared_ptr<std::promise<void>>> m_waiters;

    // Guards the fields below. The worker is reaped only under it, so that stop()
    // never signals a process id that has been reaped (and may have been reused).
    mutable std::mutex m_workerLock;
    std::unique_ptr<HelperProcess> m_process; // used on m_ioQueue
    pid_t m_workerPid = 0;
    bool m_stopped = false;

    int m_consecutiveFailures = 0; // used only on m_ioQueue

    TimerQueue m_watchdogs;  // kills a worker that does not answer in time
    SerialQueue m_ioQueue; // last: its thread ends before the fields it uses go
};
