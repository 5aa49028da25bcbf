#include "OCR/HelperProcess.h"
#include "OCR/OCRHelperClient.h"
#include "OCR/OCRHelperProtocol.h"
#include "OCR/OCRHelperServer.h"
#include "OCR/OCRStatus.h"
#include "RenderedText.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::filesystem::path lumoraBinary()
{
    const char *path = std::getenv("LUMORA_LUMORA_BINARY");
    return path && *path ? path : LUMORA_BUILT_BINARY;
}

std::vector<std::string> workerEnvironment()
{
    return {"OMP_THREAD_LIMIT=1", "OPENBLAS_NUM_THREADS=1",
            std::string(OCRHelperServer::parentProcessVariable) + "=" + std::to_string(::getpid())};
}

// True once the process has ended: gone, or left as a zombie by whoever reaps it.
bool hasEnded(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

class OCRHelperWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (lumoraBinary().empty() || !std::filesystem::exists(lumoraBinary()))
            GTEST_SKIP() << "LUMORA_LUMORA_BINARY does not name the built executable";
        ensureGuiApplication();
    }
    // A live client that kept failing has reported recognition stalled to the
    // process's status, which outlives the case: the status it posted lands and
    // is set back, so the next case starts with recognition working.
    void TearDown() override
    {
        QCoreApplication::processEvents();
        OCRStatus::shared().postIsStalled(false);
        QCoreApplication::processEvents();
    }
    void setWorkerMode(const char *mode) { m_environment.set(OCRHelperServer::testModeVariable, mode); }

    std::unique_ptr<HelperProcess> launchWorker()
    {
        return HelperProcess::launch(lumoraBinary(), {"--ocr-helper"}, workerEnvironment());
    }

    std::shared_ptr<OCRHelperClient> client(const std::string &name, double timeout, bool reportsStatus = true)
    {
        return std::make_shared<OCRHelperClient>(name, lumoraBinary(), std::vector<std::string>{"--ocr-helper"},
                                                 timeout, reportsStatus);
    }

    ConsoleCapture console;
    ScopedEnvironment m_environment;
};

} // namespace

TEST_F(OCRHelperWorkerTest, WorkerAnswersWithTheLinesWhereTheTextWasDrawn)
{
    const RenderedText rendered = renderText(900, 300, {"Quarterly budget review", "Meeting notes for Friday"});
    std::unique_ptr<HelperProcess> worker = launchWorker();
    ASSERT_TRUE(FileDescriptor::writeAll(worker->input(),
                                            *OCRHelperProtocol::encodeRequest(rendered.image, true, true)));
    const OCRHelperProtocol::Response response = OCRHelperProtocol::readResponse(worker->output());
    ASSERT_EQ(response.kind, OCRHelperProtocol::Response::Kind::lines);
    ASSERT_EQ(response.lines.size(), rendered.lines.size());
    for (std::size_t i = 0; i < rendered.lines.size(); ++i) {
        const NormalizedRect &drawn = rendered.lines[i].bounds;
        const OCRHelperProtocol::Line &line = response.lines[i];
        EXPECT_EQ(line.text, rendered.lines[i].text);
        // Within a few pixels of the drawn box, with y measured from the bottom.
        EXPECT_NEAR(line.x, drawn.x, 6.0 / 900);
        EXPECT_NEAR(line.y, drawn.y, 6.0 / 300);
        EXPECT_NEAR(line.x + line.width, drawn.maxX(), 6.0 / 900);
        EXPECT_NEAR(line.y + line.height, drawn.maxY(), 6.0 / 300);
    }
    // The first line drawn is the higher one.
    EXPECT_GT(response.lines[0].y, response.lines[1].y);
}

TEST_F(OCRHelperWorkerTest, FailedRecognitionIsAnsweredWithExactBytesAndTheWorkerGoesOn)
{
    setWorkerMode("fail");
    std::unique_ptr<HelperProcess> worker = launchWorker();
    const Bytes request = *OCRHelperProtocol::encodeRequest(Image::filled(4, 4, 255, 255, 255), true, true);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(FileDescriptor::writeAll(worker->input(), request));
        EXPECT_EQ(OCRHelperProtocol::readExactly(6, worker->output()),
                  (Bytes{0x02, 0x00, 0x00, 0x00, 0x7B, 0x7D}));
    }
    EXPECT_TRUE(worker->isRunning());
}

TEST_F(OCRHelperWorkerTest, TruncatedRequestEndsTheWorkerWithoutAnAnswer)
{
    std::unique_ptr<HelperProcess> worker = launchWorker();
    const Bytes request = *OCRHelperProtocol::encodeRequest(Image::filled(64, 64, 255, 255, 255), true, true);
    ASSERT_TRUE(FileDescriptor::writeAll(worker->input(), Bytes(request.begin(), request.begin() + 100)));
    ::close(worker->input()); // the pixels end early
    char byte;
    EXPECT_EQ(::read(worker->output(), &byte, 1), 0);
    EXPECT_TRUE(waitUntil([&] { return !worker->isRunning(); }));
}

TEST_F(OCRHelperWorkerTest, WorkerWhoseParentIsNotTheOneNamedExitsAtOnce)
{
    std::unique_ptr<HelperProcess> worker = HelperProcess::launch(
        lumoraBinary(), {"--ocr-helper"}, {std::string(OCRHelperServer::parentProcessVariable) + "=999999999"});
    EXPECT_TRUE(waitUntil([&] { return !worker->isRunning(); }, timeForLiveProgram(5s)));
}

TEST_F(OCRHelperWorkerTest, WorkerEndsWithTheProcessThatStartedIt)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t parent = ::fork();
    if (parent == 0) {
        // A stand-in application: starts a worker, reports its id and ends abruptly.
        ::close(ends[0]);
        std::vector<std::string> env{"OMP_THREAD_LIMIT=1", "OPENBLAS_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1", std::string(OCRHelperServer::parentProcessVariable) +
                                                               "=" + std::to_string(::getpid())};
        auto worker = HelperProcess::launch(lumoraBinary(), {"--ocr-helper"}, env);
        const pid_t pid = worker->pid();
        (void)!::write(ends[1], &pid, sizeof pid);
        std::this_thread::sleep_for(300ms);
        ::_exit(0);
    }
    ::close(ends[1]);
    pid_t worker = 0;
    ASSERT_EQ(::read(ends[0], &worker, sizeof worker), ssize_t(sizeof worker));
    ::close(ends[0]);
    ASSERT_GT(worker, 0);
    ::waitpid(parent, nullptr, 0);
    EXPECT_TRUE(waitUntil([&] { return hasEnded(worker); }, timeForLiveProgram(5s)));
}

TEST_F(OCRHelperWorkerTest, ClientRecognisesThroughItsWorkerAndReusesIt)
{
    const RenderedText rendered = renderText(700, 160, {"Lumora keeps a private record"});
    auto live = client("live", 30.0 * sanitizerSlowdown);
    const RecognitionResult first = live->recognize(rendered.image, true, true);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].text, "Lumora keeps a private record");
    const pid_t worker = live->workerProcessId();
    EXPECT_GT(worker, 0);

    const RecognitionResult blank = live->recognize(Image::filled(200, 100, 255, 255, 255), false, true);
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->empty());
    EXPECT_EQ(live->workerProcessId(), worker);
}

TEST_F(OCRHelperWorkerTest, HungWorkerIsKilledAndReapedAndTheNextRequestStartsAnother)
{
    setWorkerMode("hang");
    auto live = client("live", 0.3);
    const Image image = Image::filled(32, 32, 255, 255, 255);
    EXPECT_FALSE(live->recognize(image, true, true));
    const std::vector<std::string> watchdog = console.linesStartingWith("OCRHelper[live]: no answer in 0s, killing helper ");
    ASSERT_EQ(watchdog.size(), 1u);
    const pid_t first = std::stoi(watchdog[0].substr(watchdog[0].rfind(' ') + 1));
    // Reaped, not left as a zombie of ours.
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(first)); }));

    EXPECT_FALSE(live->recognize(image, true, true));
    const auto lines = console.linesStartingWith("OCRHelper[live]: no answer in 0s, killing helper ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1], lines[0]);
}

TEST_F(OCRHelperWorkerTest, ThreeLiveFailuresInARowReportStallUntilTheNextSuccess)
{
    setWorkerMode("hang");
    // Long enough for a fresh worker to start and answer on a busy machine.
    const double watchdog = 1.5 * sanitizerSlowdown;
    auto live = client("live", watchdog);
    auto backfill = client("backfill", watchdog, false);
    const Image image = Image::filled(16, 16, 255, 255, 255);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(backfill->recognize(image, true, true));
        EXPECT_FALSE(live->recognize(image, true, true));
    }
    EXPECT_EQ(backfill->consecutiveFailures(), 3);
    EXPECT_EQ(console.linesStartingWith("OCRHelper[backfill]: 3 failures").size(), 0u);
    EXPECT_EQ(console.linesStartingWith("OCRHelper[live]: 3 failures in a row, reporting OCR stalled").size(), 1u);
    EXPECT_TRUE(waitUntil([] { return OCRStatus::shared().isStalled(); }));

    EXPECT_FALSE(live->recognize(image, true, true));
    EXPECT_EQ(console.linesStartingWith("OCRHelper[live]: ").size(), 5u); // four watchdog lines and one report

    // A worker that answers, even with a failed recognition, is a success.
    setWorkerMode("fail");
    EXPECT_FALSE(live->recognize(image, true, true));
    EXPECT_EQ(live->consecutiveFailures(), 0);
    EXPECT_TRUE(waitUntil([] { return !OCRStatus::shared().isStalled(); }));
}

TEST_F(OCRHelperWorkerTest, OneRequestRunsFourWaitAndTheSixthIsRefused)
{
    setWorkerMode("hang");
    auto live = client("live", 1.0);
    const Image image = Image::filled(16, 16, 255, 255, 255);
    std::vector<std::future<RecognitionResult>> running;
    for (int i = 0; i < 5; ++i) {
        running.push_back(std::async(std::launch::async, [&] { return live->recognize(image, true, true); }));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(live->recognize(image, true, true));
    EXPECT_EQ(console.linesStartingWith("OCRHelper[live]: busy, skipping request").size(), 1u);
    for (auto &request : running)
        EXPECT_FALSE(request.get());
    // Each waiter got its turn with the worker: five watchdog kills, one per request.
    EXPECT_EQ(console.linesStartingWith("OCRHelper[live]: no answer in").size(), 5u);
}

TEST_F(OCRHelperWorkerTest, CrashedWorkerIsReplacedSilentlyAtTheNextRequest)
{
    setWorkerMode("fail");
    auto live = client("live", 30);
    const Image image = Image::filled(16, 16, 255, 255, 255);
    EXPECT_FALSE(live->recognize(image, true, true));
    const pid_t first = live->workerProcessId();
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return hasEnded(first); }));

    EXPECT_FALSE(live->recognize(image, true, true));
    EXPECT_NE(live->workerProcessId(), first);
    EXPECT_EQ(live->consecutiveFailures(), 0);
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(OCRHelperWorkerTest, WorkerThatCannotBeLaunchedCountsAsAFailure)
{
    auto live = std::make_shared<OCRHelperClient>("live", "/nonexistent/lumora", std::vector<std::string>{"--ocr-helper"},
                                                  30, true);
    EXPECT_FALSE(live->recognize(Image::filled(8, 8), true, true));
    EXPECT_EQ(console.linesStartingWith("OCRHelper[live]: failed to launch helper: ").size(), 1u);
    EXPECT_EQ(live->consecutiveFailures(), 1);
}

TEST_F(OCRHelperWorkerTest, AClientThatStopsOrGoesLeavesNoWorkerBehind)
{
    const Image image = Image::filled(16, 16, 255, 255, 255);
    // Each worker is gone, not a zombie, the moment its client has stopped.
    const auto isGone = [](pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); };

    // An idle worker goes with its client.
    setWorkerMode("fail");
    auto idle = client("backfill", 30, false);
    EXPECT_FALSE(idle->recognize(image, true, true));
    const pid_t idleWorker = idle->workerProcessId();
    ASSERT_GT(idleWorker, 0);
    idle.reset();
    EXPECT_TRUE(isGone(idleWorker));

    // A worker in the middle of a request: stop() ends the wait for its answer,
    // long before the watchdog, and later requests start no worker.
    setWorkerMode("hang");
    auto busy = client("live", 30);
    auto pending = std::async(std::launch::async, [&] { return busy->recognize(image, true, true); });
    ASSERT_TRUE(waitUntil([&] { return busy->workerProcessId() > 0; }));
    const pid_t busyWorker = busy->workerProcessId();
    busy->stop();
    EXPECT_TRUE(isGone(busyWorker));
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    EXPECT_FALSE(busy->recognize(image, true, true));
    EXPECT_EQ(busy->workerProcessId(), 0);
}

TEST_F(OCRHelperWorkerTest, AWorkerEndsAtOnceOnAHeaderClaimingMoreThanAScreen)
{
    struct Claim
    {
        std::uint32_t width, height, bytesPerRow;
    };
    const std::vector<Claim> claims = {
        {16384, 16384, 16384 * 4},         // 1 GiB of pixels
        {16384, 16384, 16384 * 4 + 4096},  // with a large row padding
        {65535, 65535, 65535 * 4},         // 16 GiB
        {2, 2, 0x7FFFFFFF},                // a tiny picture with enormous rows
    };
    for (const Claim &claim : claims) {
        SCOPED_TRACE(std::to_string(claim.width) + "x" + std::to_string(claim.height) + " rows of " +
                     std::to_string(claim.bytesPerRow));
        std::unique_ptr<HelperProcess> worker = launchWorker();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // 2 GB of address space, as a small machine would leave it.
        const rlimit limit{std::uint64_t(2) << 30, std::uint64_t(2) << 30};
        ASSERT_EQ(::prlimit(worker->pid(), RLIMIT_AS, &limit, nullptr), 0);
#endif
        Bytes header(OCRHelperProtocol::headerSize, 0);
        OCRHelperProtocol::putU32(header, 1, claim.width);
        OCRHelperProtocol::putU32(header, 5, claim.height);
        OCRHelperProtocol::putU32(header, 9, claim.bytesPerRow);
        // Only the header comes; the worker must not wait for what it claims.
        ASSERT_TRUE(FileDescriptor::writeAll(worker->input(), header));
        EXPECT_TRUE(waitUntil([&] { return !worker->isRunning(); }, timeForLiveProgram(5s)));
        char byte;
        EXPECT_EQ(::read(worker->output(), &byte, 1), 0);
    }
}
