#pragma once

#include "OCR/HelperProcess.h"
#include "OCR/OCRHelperProtocol.h"
#include "OCR/RecognizedLine.h"
#include "Platform/SerialQueue.h"
#include "Platform/Image.h"

#include <atomic>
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
class OCRHelperClient
{
public:
    // Creates the live and backfill clients for the given executable, replacing any
    // earlier ones. Starts no process.
    static void configure(const std::filesystem::path &executable);
    // Absent until configure() has run.
    static std::shared_ptr<OCRHelperClient> live();
    static std::shared_ptr<OCRHelperClient> backfill();

    OCRHelperClient(std::string name, std::filesystem::path executable, std::vector<std::string> arguments,
                    double timeout, bool reportsStatus);
    ~OCRHelperClient();
    OCRHelperClient(const OCRHelperClient &) = delete;
    OCRHelperClient &operator=(const OCRHelperClient &) = delete;

    RecognitionResult recognize(const Image &image, bool accurate, bool languageCorrection);

    const std::string &name() const { return m_name; }
    double timeout() const { return m_timeout; }
    bool reportsStatus() const { return m_reportsStatus; }
    // The last worker started, 0 when none is known (diagnostics and tests).
    pid_t workerProcessId() const { return m_workerPid.load(); }
    int consecutiveFailures();

    static constexpr int maxWaiters = 4;

private:
    bool acquire();
    void release();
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

    // Used only on m_ioQueue.
    std::unique_ptr<HelperProcess> m_process;
    int m_consecutiveFailures = 0;
    std::atomic<pid_t> m_workerPid{0};

    SerialQueue m_ioQueue; // last: its thread ends before the fields it uses go
};
