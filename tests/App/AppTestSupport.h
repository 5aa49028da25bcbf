#pragma once

#include "App/AppState.h"
#include "App/AudioCaptureManager.h"
#include "App/CaptureRunner.h"
#include "App/PermissionsManager.h"
#include "Capture/MeetingAudioCaptureManager.h"
#include "Capture/MeetingAudioError.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Storage/Database.h"
#include "Support/FakeRecorder.h"
#include "Support/TestSupport.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <functional>
#include <memory>

// A QApplication on the offscreen platform unless a display test asks for the
// real one. The platform is chosen as the application is made; the variable
// that chooses it is put back afterwards.
inline std::unique_ptr<QApplication> makeApplication(bool offscreen = true)
{
    ScopedEnvironment platform;
    if (offscreen)
        platform.set("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "lumora-tests";
    static char *argv[] = {name, nullptr};
    return std::make_unique<QApplication>(argc, argv);
}

// The built `lumora`: the test environment's variable, else the path known at build time.
inline std::string lumoraBinary()
{
    const char *fromEnvironment = std::getenv("LUMORA_LUMORA_BINARY");
    return fromEnvironment && *fromEnvironment ? fromEnvironment : LUMORA_BINARY_PATH;
}

// Held by a test that drives the real program's windows on the shared display:
// another such test waits until it ends, so neither takes the other's focus.
class DisplayLock
{
public:
    DisplayLock()
    {
        // The lock file that every test pressing keys or moving the focus on this display shares.
        const char *display = std::getenv("DISPLAY");
        const std::string path = "/tmp/lumora-x11-test" + std::string(display ? display : "") + ".lock";
        m_fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~DisplayLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DisplayLock(const DisplayLock &) = delete;
    DisplayLock &operator=(const DisplayLock &) = delete;

private:
    int m_fd = -1;
};

// Plain audio anywhere below `root`: an MP4 file ("ftyp" at byte 4, as the
// recorded AAC tracks are) or a RIFF file (a WAV).
inline std::vector<std::filesystem::path> plainAudioBelow(const std::filesystem::path &root)
{
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (!it->is_regular_file(ignored))
            continue;
        std::ifstream file(it->path(), std::ios::binary);
        char head[8] = {};
        file.read(head, sizeof head);
        if (file.gcount() == 8 && (std::string(head + 4, 4) == "ftyp" || std::string(head, 4) == "RIFF"))
            found.push_back(it->path());
    }
    return found;
}

inline void processEventsFor(int milliseconds)
{
    waitUntil([] { return false; }, milliseconds);
}

struct FakePermissions : PermissionsManager
{
    bool screen = true;
    int requests = 0;
    bool checkScreenRecordingPermission() override { return screen; }
    void requestScreenRecordingPermission() override { ++requests; }
};

struct FakeMicrophone : AudioCaptureManager
{
    bool authorised = true;
    bool answer = true;
    int requests = 0;
    bool hasMicrophonePermission() override { return authorised; }
    bool requestMicrophonePermission() override
    {
        ++requests;
        return answer;
    }
};


struct CaptureLog
{
    int made = 0, starts = 0, stops = 0, wakeRestarts = 0;
};

struct FakeCaptureRunner : CaptureRunner
{
    explicit FakeCaptureRunner(CaptureLog &log) : log(log) {}
    void start(std::function<void(FrameOutcome)> onCapture) override
    {
        ++log.starts;
        callback = std::move(onCapture);
    }
    void stop() override { ++log.stops; }
    void restartStreamAfterWake() override { ++log.wakeRestarts; }
    CaptureLog &log;
    std::function<void(FrameOutcome)> callback;
};

// A central state over fakes, a store in a temporary folder and settings of its own.
struct AppStateHarness
{
    explicit AppStateHarness(bool offscreen = true) : application(makeApplication(offscreen)) {}

    TemporaryDirectory folder;
    std::unique_ptr<QApplication> application;
    EncryptionKeyManager keys{folder.path()};
    Database database{folder.path() / "db.sqlite", keys};
    TranscriptionQueue queue{database};
    UserDefaults defaults{(folder.path() / "settings.ini").string()};
    FakePermissions permissions;
    FakeMicrophone microphone;
    FakeRecorder recorder;
    CaptureLog capture;
    int suppressions = 0;
    std::vector<std::int64_t> recovered;
    std::deque<IdleReminderAlert::Answer> answers;
    int reminders = 0;

    AppState::Environment environment()
    {
        AppState::Environment env;
        env.database = &database;
        env.transcriptionQueue = &queue;
        env.permissions = &permissions;
        env.audioCapture = &microphone;
        env.recorder = &recorder;
        env.defaults = &defaults;
        env.cleanupStuckRecordings = [this] { return recovered; };
        env.suppressCurrentMeeting = [this] { ++suppressions; };
        env.makeCaptureScheduler = [this](std::chrono::seconds) -> std::unique_ptr<CaptureRunner> {
            ++capture.made;
            return std::make_unique<FakeCaptureRunner>(capture);
        };
        env.askIdleReminder = [this] {
            ++reminders;
            const IdleReminderAlert::Answer answer = answers.empty() ? IdleReminderAlert::Answer::notNow : answers.front();
            if (!answers.empty())
                answers.pop_front();
            return answer;
        };
        env.observeSleepAndWake = false;
        return env;
    }

    // A state whose start-up permission test has finished.
    std::unique_ptr<AppState> makeState(AppState::Environment env)
    {
        auto state = std::make_unique<AppState>(std::move(env));
        bool checked = false;
        QObject::connect(state.get(), &AppState::permissionsChecked, [&checked] { checked = true; });
        waitUntil([&checked] { return checked; });
        return state;
    }
    std::unique_ptr<AppState> makeState() { return makeState(environment()); }
};
