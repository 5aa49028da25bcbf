#include "Support/TestSupport.h"

#include "Platform/Core/Console.h"
#include "Platform/ML/MLPrograms.h"
#include "Platform/ML/ModelFolder.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/inotify.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>
#include <stdexcept>

TemporaryDirectory::TemporaryDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    std::error_code ignored;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(m_path, ignored);
}

ConsoleCapture::ConsoleCapture()
{
    Console::setSink([this](const std::string &line) {
        std::lock_guard guard(m_lock);
        m_lines.push_back(line);
    });
}

ConsoleCapture::~ConsoleCapture()
{
    Console::setSink(nullptr);
}

std::vector<std::string> ConsoleCapture::lines() const
{
    std::lock_guard guard(m_lock);
    return m_lines;
}

std::vector<std::string> ConsoleCapture::linesStartingWith(const std::string &prefix) const
{
    std::vector<std::string> result;
    for (const std::string &line : lines())
        if (line.rfind(prefix, 0) == 0)
            result.push_back(line);
    return result;
}

bool ConsoleCapture::contains(const std::string &line) const
{
    for (const std::string &candidate : lines())
        if (candidate == line)
            return true;
    return false;
}

LoggedLines::LoggedLines()
{
    Console::setLogSink([this](const std::string &line) {
        std::lock_guard guard(m_lock);
        m_lines.push_back(line);
    });
}

LoggedLines::~LoggedLines()
{
    stop();
}

void LoggedLines::stop()
{
    Console::setLogSink(nullptr);
}

std::vector<std::string> LoggedLines::lines() const
{
    std::lock_guard guard(m_lock);
    return m_lines;
}

std::vector<std::string> LoggedLines::linesStartingWith(const std::string &prefix) const
{
    std::vector<std::string> result;
    for (const std::string &line : lines())
        if (line.starts_with(prefix))
            result.push_back(line);
    return result;
}

void ConsoleCapture::clear()
{
    std::lock_guard guard(m_lock);
    m_lines.clear();
}

Image makeTestImage(int width, int height)
{
    Image image = Image::filled(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t *row = image.row(y);
        for (int x = 0; x < width; ++x) {
            row[4 * x] = std::uint8_t((x * 255) / std::max(1, width - 1));
            row[4 * x + 1] = std::uint8_t((y * 255) / std::max(1, height - 1));
            row[4 * x + 2] = (x / 40 + y / 40) % 2 ? 200 : 40;
        }
    }
    return image;
}

std::string frameImagePath(const std::string &createdAt)
{
    if (createdAt.size() < 19)
        return createdAt;
    const std::string milliseconds =
        createdAt.size() >= 23 && createdAt[19] == '.' ? createdAt.substr(20, 3) : std::string("000");
    return createdAt.substr(0, 4) + "/" + createdAt.substr(5, 2) + "/" + createdAt.substr(8, 2) + "/" +
           createdAt.substr(11, 2) + "-" + createdAt.substr(14, 2) + "-" + createdAt.substr(17, 2) + "-" +
           milliseconds + ".jpg";
}

double meanDifference(const Image &a, const Image &b)
{
    if (a.width != b.width || a.height != b.height)
        return 1e9;
    double total = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < 3; ++c)
                total += std::abs(int(a.row(y)[4 * x + c]) - int(b.row(y)[4 * x + c]));
    return total / (double(a.width) * a.height * 3);
}

std::optional<Thrown> thrownBy(const std::function<void()> &run)
{
    try {
        run();
    } catch (const std::exception &error) {
        return Thrown{knownCauseOf(error), error.what()};
    } catch (...) {
        return Thrown{std::nullopt, "something that is no std::exception"};
    }
    return std::nullopt;
}

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Bytes jpegClaimingSize(int width, int height)
{
    Bytes jpeg = *ImageIO::encodeJpeg(makeTestImage(16, 16), 80);
    // The frame header (SOF0: FF C0, length, precision, height, width).
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = std::uint8_t(height >> 8);
            jpeg[i + 6] = std::uint8_t(height);
            jpeg[i + 7] = std::uint8_t(width >> 8);
            jpeg[i + 8] = std::uint8_t(width);
            return jpeg;
        }
    }
    throw std::runtime_error("no frame header in the encoded JPEG");
}

bool libraryIsMapped(const std::string &name)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(name) != std::string::npos)
            return true;
    return false;
}

namespace {
void changeVariable(const std::string &name, const std::optional<std::string> &value)
{
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
    if (name == "TZ")
        ::tzset();
}
} // namespace

ScopedEnvironment::~ScopedEnvironment()
{
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
        changeVariable(it->first, it->second);
}

void ScopedEnvironment::set(const std::string &name, const std::string &value)
{
    save(name);
    changeVariable(name, value);
}

void ScopedEnvironment::unset(const std::string &name)
{
    save(name);
    changeVariable(name, std::nullopt);
}

void ScopedEnvironment::save(const std::string &name)
{
    for (const auto &saved : m_saved)
        if (saved.first == name)
            return;
    const char *value = std::getenv(name.c_str());
    m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void writeOtherFormatSpeechModel(const std::filesystem::path &folder)
{
    for (const char *name : {"MelSpectrogram", "AudioEncoder", "TextDecoder"}) {
        std::filesystem::create_directories(folder / (std::string(name) + ".mlmodelc"));
        std::ofstream(folder / (std::string(name) + ".mlmodelc") / "coremldata.bin") << "compiled";
    }
    std::ofstream(folder / "config.json") << "{}";
}

void writeSpeechModelFiles(const std::filesystem::path &folder)
{
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.json") << "{}";
    // A program of the test process's own, which states nothing and so
    // stands in for any place's; it reads an attribute the folders do not
    // have, so that a load fails at the first folder it compiles.
    MLPrograms::add("StandIn", "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n    return self.standsIn\n");
    for (const char *name : {"MelSpectrogram", "AudioEncoder", "TextDecoder"}) {
        // Whole, with no tensors.
        ModelFolder::write(folder / (std::string(name) + ".mlmodelc"), {"StandIn", {}, {}, {}});
    }
}

double machineSlowdown()
{
    double load = 0;
    std::ifstream loadAverage("/proc/loadavg");
    if (!(loadAverage >> load) || load < 0)
        load = 0;
    const double cores = std::max(1u, std::thread::hardware_concurrency());
    return 1.0 + load / cores;
}

std::chrono::milliseconds timeForLiveProgram(std::chrono::milliseconds limit)
{
    const double scaled = double(limit.count()) * sanitizerSlowdown * machineSlowdown();
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::ceil(scaled)));
}

void runInOwnProcess(const std::function<void()> &body, ProcessEnd end)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            const ::testing::TestResult &result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
            for (int i = 0; i < result.total_part_count(); ++i) {
                const ::testing::TestPartResult &part = result.GetTestPartResult(i);
                if (part.failed())
                    std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                                 part.line_number(), part.message());
            }
            std::fflush(stdout);
            std::fflush(stderr);
            if (end == ProcessEnd::withoutStaticDestructors)
                std::_Exit(result.Failed() ? 1 : 0);
            std::exit(result.Failed() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

std::filesystem::path besideTestProgram(const std::string &name)
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

ReadWatch::ReadWatch(const std::filesystem::path &folder) : m_descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    EXPECT_GE(m_descriptor, 0) << "inotify: " << std::strerror(errno);
    std::vector<std::filesystem::path> folders{folder};
    if (std::filesystem::is_directory(std::filesystem::symlink_status(folder)))
        for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (entry.is_directory() && !entry.is_symlink())
                folders.push_back(entry.path());
        }
    for (const std::filesystem::path &each : folders) {
        const int watch = ::inotify_add_watch(m_descriptor, each.c_str(), IN_OPEN | IN_ACCESS);
        EXPECT_GE(watch, 0) << each << ": " << std::strerror(errno);
        m_folders[watch] = each;
    }
}

ReadWatch::~ReadWatch()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

std::vector<std::string> ReadWatch::reads()
{
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(m_descriptor, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (char *at = buffer; at < buffer + got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(at);
            const std::filesystem::path &folder = m_folders[event->wd];
            names.push_back(event->len > 0 ? (folder / event->name).string() : folder.string());
            at += sizeof(inotify_event) + event->len;
        }
    }
    return names;
}
