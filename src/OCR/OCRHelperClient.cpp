#include "OCR/OCRHelperClient.h"

#include "OCR/OCRHelperServer.h"
#include "OCR/OCRStatus.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/FileDescriptor.h"

#include <chrono>
#include <csignal>
#include <system_error>
#include <unistd.h>

namespace {

struct Clients
{
    std::mutex lock; // guards both pointers
    std::shared_ptr<OCRHelperClient> live;
    std::shared_ptr<OCRHelperClient> backfill;
};

Clients &clients()
{
    // Destroyed when the process ends: the clients then kill and reap their workers.
    static Clients holder;
    return holder;
}

} // namespace

void OCRHelperClient::configure(const std::filesystem::path &executable)
{
    auto live = std::make_shared<OCRHelperClient>("live", executable, std::vector<std::string>{"--ocr-helper"}, 30,
                                                  true);
    auto backfill = std::make_shared<OCRHelperClient>("backfill", executable,
                                                      std::vector<std::string>{"--ocr-helper"}, 30, false);
    std::lock_guard guard(clients().lock);
    clients().live = std::move(live);
    clients().backfill = std::move(backfill);
}

std::shared_ptr<OCRHelperClient> OCRHelperClient::live()
{
    std::lock_guard guard(clients().lock);
    return clients().live;
}

std::shared_ptr<OCRHelperClient> OCRHelperClient::backfill()
{
    std::lock_guard guard(clients().lock);
    return clients().backfill;
}

void OCRHelperClient::stopAll()
{
    for (const std::shared_ptr<OCRHelperClient> &client : {live(), backfill()})
        if (client)
            client->stop();
}

OCRHelperClient::OCRHelperClient(std::string name, std::filesystem::path executable,
                                 std::vector<std::string> arguments, double timeout, bool reportsStatus)
    : m_name(std::move(name)), m_executable(std::move(executable)), m_arguments(std::move(arguments)),
      m_timeout(timeout), m_reportsStatus(reportsStatus)
{
}

OCRHelperClient::~OCRHelperClient()
{
    stop();
}

void OCRHelperClient::stop()
{
    {
        std::lock_guard guard(m_workerLock);
        m_stopped = true;
        // Unblocks an exchange that is still waiting for an answer.
        if (m_workerPid > 0)
            ::kill(m_workerPid, SIGKILL);
    }
    // The worker is dropped on the queue that uses it, after the exchange at hand.
    m_ioQueue.run([this] { stopProcess(); });
}

bool OCRHelperClient::isStopped() const
{
    std::lock_guard guard(m_workerLock);
    return m_stopped;
}

pid_t OCRHelperClient::workerProcessId() const
{
    std::lock_guard guard(m_workerLock);
    return m_workerPid;
}

int OCRHelperClient::consecutiveFailures()
{
    return m_ioQueue.run([this] { return m_consecutiveFailures; });
}

RecognitionResult OCRHelperClient::recognize(const Image &image, bool accurate, bool languageCorrection)
{
    if (isStopped())
        return std::nullopt;
    if (!acquire()) {
        Console::print("OCRHelper[" + m_name + "]: busy, skipping request");
        return std::nullopt;
    }
    const std::optional<Bytes> request = OCRHelperProtocol::encodeRequest(image, accurate, languageCorrection);
    if (!request) {
        release();
        return std::nullopt;
    }
    const auto lines = m_ioQueue.run([this, &request] { return roundTrip(*request); });
    release();
    if (!lines)
        return std::nullopt;
    std::vector<RecognizedLine> result;
    result.reserve(lines->size());
    for (const OCRHelperProtocol::Line &line : *lines)
        result.push_back({line.text, {line.x, line.y, line.width, line.height}});
    return result;
}

bool OCRHelperClient::acquire()
{
    std::future<void> granted;
    {
        std::lock_guard guard(m_lock);
        if (!m_busy) {
            m_busy = true;
            return true;
        }
        if (int(m_waiters.size()) >= maxWaiters)
            return false;
        auto waiter = std::make_shared<std::promise<void>>();
        granted = waiter->get_future();
        m_waiters.push_back(std::move(waiter));
    }
    granted.get();
    return true;
}

void OCRHelperClient::release()
{
    std::shared_ptr<std::promise<void>> next;
    {
        std::lock_guard guard(m_lock);
        if (m_waiters.empty()) {
            m_busy = false;
            return;
        }
        next = std::move(m_waiters.front());
        m_waiters.pop_front();
    }
    next->set_value();
}

std::optional<std::vector<OCRHelperProtocol::Line>> OCRHelperClient::roundTrip(const Bytes &request)
{
    HelperProcess *process = runningProcess();
    if (!process) {
        if (!isStopped())
            recordFailure();
        return std::nullopt;
    }

    const pid_t pid = process->pid();
    const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(m_timeout));
    const TimerQueue::Id watchdog =
        m_watchdogs.schedule(delay, [name = m_name, timeout = m_timeout, pid] {
            Console::print("OCRHelper[" + name + "]: no answer in " + std::to_string(static_cast<long long>(timeout)) +
                           "s, killing helper " + std::to_string(pid));
            ::kill(pid, SIGKILL);
        });

    if (!FileDescriptor::writeAll(process->input(), request)) {
        m_watchdogs.cancel(watchdog);
        stopProcess();
        recordFailure();
        return std::nullopt;
    }
    const OCRHelperProtocol::Response response = OCRHelperProtocol::readResponse(process->output());
    m_watchdogs.cancel(watchdog);

    if (response.kind == OCRHelperProtocol::Response::Kind::unreadable) {
        stopProcess();
        recordFailure();
        return std::nullopt;
    }
    recordSuccess();
    if (response.kind == OCRHelperProtocol::Response::Kind::recognitionFailed)
        return std::nullopt;
    return response.lines;
}

HelperProcess *OCRHelperClient::runningProcess()
{
    std::lock_guard guard(m_workerLock);
    if (m_process && m_process->isRunning())
        return m_process.get();
    m_process.reset();
    m_workerPid = 0;
    if (m_stopped)
        return nullptr;

    // Writing to a worker that has gone must fail with an error, never end the
    // application with SIGPIPE.
    static const bool ignoringBrokenPipes = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignoringBrokenPipes;

    try {
        m_process = HelperProcess::launch(
            m_executable, m_arguments,
            // One thread per engine: the worker needs neither OpenMP's nor the
            // linear-algebra library's thread pools, which it would start at load.
            {"OMP_THREAD_LIMIT=1", "OPENBLAS_NUM_THREADS=1",
             std::string(OCRHelperServer::parentProcessVariable) + "=" + std::to_string(::getpid())});
    } catch (const std::system_error &error) {
        Console::print("OCRHelper[" + m_name + "]: failed to launch helper: " + error.code().message());
        return nullptr;
    }
    m_workerPid = m_process->pid();
    return m_process.get();
}

void OCRHelperClient::stopProcess()
{
    std::lock_guard guard(m_workerLock);
    m_process.reset();
    m_workerPid = 0;
}

void OCRHelperClient::recordFailure()
{
    ++m_consecutiveFailures;
    if (m_reportsStatus && m_consecutiveFailures == 3) {
        Console::print("OCRHelper[" + m_name + "]: " + std::to_string(m_consecutiveFailures) +
                       " failures in a row, reporting OCR stalled");
        OCRStatus::shared().postIsStalled(true);
    }
}

void OCRHelperClient::recordSuccess()
{
    if (m_reportsStatus && m_consecutiveFailures >= 3)
        OCRStatus::shared().postIsStalled(false);
    m_consecutiveFailures = 0;
}
