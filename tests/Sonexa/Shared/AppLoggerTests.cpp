#include "Sonexa/Shared/AppLogger.h"
#include "Sonexa/Shared/FloatText.h"
#include "Sonexa/Shared/SystemInfo.h"
#include "Sonexa/Shared/SystemInfoReporter.h"
#include "Sonexa/SonexaTestSupport.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <latch>
#include <thread>

namespace {

using Level = AppLogger::Level;

TEST(AppLoggerTest, LevelsComeFromTheirRawValuesOnly)
{
    const std::vector<std::pair<int, std::optional<Level>>> cases = {
        {0, Level::debug}, {1, Level::info},  {2, Level::notice},  {3, Level::warning},
        {4, Level::error}, {5, Level::fault}, {6, std::nullopt}, {-1, std::nullopt},
    };
    for (const auto &[raw, level] : cases)
        EXPECT_EQ(AppLogger::levelFromRawValue(raw), level) << raw;
}

TEST(AppLoggerTest, ALoggerKeepsTheDefaultSubsystemOfItsMaking)
{
    const AppLogger before("Diarizer");
    AppLogger::setDefaultSubsystem("com.example.other");
    const AppLogger after("Diarizer");

    LogCapture capture;
    before.info("one");
    after.info("two");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].subsystem, "com.sonexalabs");
    EXPECT_EQ(lines[1].subsystem, "com.example.other");
    EXPECT_EQ(lines[1].category, "Diarizer");
}

TEST(AppLoggerTest, TheSinkSeesEveryLevel)
{
    LogCapture capture;
    const AppLogger logger("com.sonexalabs", "Probe");
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.warning("w");
    logger.error("e");
    logger.fault("f");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 6u);
    for (int raw = 0; raw < 6; ++raw)
        EXPECT_EQ(lines[raw].level, Level(raw));
    EXPECT_EQ(lines[3].message, "w");
}

// Standard error replaced by a packet socket, so that each write() arrives as one packet.
class StandardErrorPackets
{
public:
    StandardErrorPackets()
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair) != 0)
            throw std::runtime_error("socketpair failed");
        m_reader = pair[0];
        m_saved = dup(STDERR_FILENO);
        dup2(pair[1], STDERR_FILENO);
        close(pair[1]);
    }
    ~StandardErrorPackets()
    {
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        close(m_reader);
    }
    std::vector<std::string> packets() const
    {
        std::vector<std::string> all;
        char buffer[4096];
        for (;;) {
            const ssize_t size = recv(m_reader, buffer, sizeof buffer, 0);
            if (size < 0)
                break;
            all.emplace_back(buffer, std::size_t(size));
        }
        return all;
    }

private:
    int m_reader = -1;
    int m_saved = -1;
};

TEST(AppLoggerTest, WarningsAndWorseWriteOneLocalTimeLineToStandardError)
{
    const ScopedEnvironment timeZone("TZ", "Asia/Kolkata"); // UTC+05:30, so a UTC time would show
    // 2024-01-01 08:33:07.215 UTC is 14:03:07.215 in Kolkata.
    const ManualClock clock(Clock::SystemTime(std::chrono::milliseconds(1704097987215)));
    const AppLogger logger("com.sonexalabs", "SpeakerUtilities", clock);

    const std::vector<std::pair<Level, std::string>> cases = {
        {Level::debug, ""},
        {Level::info, ""},
        {Level::notice, ""},
        {Level::warning, "[14:03:07.215] [WARN] [Sonexa.SpeakerUtilities] Zero magnitude embedding detected\n"},
        {Level::error, "[14:03:07.215] [ERROR] [Sonexa.SpeakerUtilities] Zero magnitude embedding detected\n"},
        {Level::fault, "[14:03:07.215] [FAULT] [Sonexa.SpeakerUtilities] Zero magnitude embedding detected\n"},
    };
    for (const auto &[level, expected] : cases) {
        StandardErrorPackets standardError;
        switch (level) {
        case Level::debug:
            logger.debug("Zero magnitude embedding detected");
            break;
        case Level::info:
            logger.info("Zero magnitude embedding detected");
            break;
        case Level::notice:
            logger.notice("Zero magnitude embedding detected");
            break;
        case Level::warning:
            logger.warning("Zero magnitude embedding detected");
            break;
        case Level::error:
            logger.error("Zero magnitude embedding detected");
            break;
        case Level::fault:
            logger.fault("Zero magnitude embedding detected");
            break;
        }
        const auto packets = standardError.packets();
        if (expected.empty()) {
            EXPECT_TRUE(packets.empty()) << int(level);
        } else {
            ASSERT_EQ(packets.size(), 1u) << int(level);
            EXPECT_EQ(packets[0], expected);
        }
    }
}

TEST(AppLoggerTest, HostEnvironmentIsLoggedOnceFromManyThreads)
{
    LogCapture capture;
    const AppLogger logger("DownloadUtils");
    // A reporter of its own: the process's one may have spoken in an earlier case.
    SystemInfoReporter reporter([] { return SystemInfo::summary(); });
    std::latch start(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            reporter.logIfNeeded(logger);
        });
    for (auto &thread : threads)
        thread.join();
    reporter.logIfNeeded(logger);

    const auto lines = capture.starting("Host environment: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::info);
    EXPECT_EQ(lines[0].message, "Host environment: " + SystemInfo::summary());
}

TEST(FloatTextTest, FloatsTakeTheirShortestRoundTripForm)
{
    const std::vector<std::pair<float, std::string>> cases = {
        {0.5f, "0.5"}, {0.84f, "0.84"}, {0.7f * 1.2f, floatText(0.7f * 1.2f)}, {1.0f, "1"},
        {std::numeric_limits<float>::infinity(), "inf"},
    };
    for (const auto &[value, text] : cases)
        EXPECT_EQ(floatText(value), text);
    EXPECT_EQ(std::stof(floatText(0.7f * 1.2f)), 0.7f * 1.2f);
    EXPECT_EQ(fixedText(2.1, 2), "2.10");
}

} // namespace
