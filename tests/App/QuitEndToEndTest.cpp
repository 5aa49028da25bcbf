#include "AppTestSupport.h"
#include "ScreenDriver.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FileIO.h"
#include "Security/FileEncryptor.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"
#include "Support/AudioSignal.h"
#include "Support/DiarizerTestModels.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A data root and a settings folder of the test's own, with these settings.
struct Home
{
    explicit Home(const std::string &settings)
    {
        fs::create_directories(dataRoot);
        fs::create_directories(config / "com.lumora");
        FileIO::writeFile(config / "com.lumora" / "Lumora.conf",
                          bytesOf("[General]\nhasCompletedOnboarding=true\n" + settings));
    }

    TemporaryDirectory folder;
    fs::path dataRoot = folder.path() / "data";
    fs::path config = folder.path() / "config";
};

// The tracks of a recording: the microphone's alone (16 kHz), or a meeting's
// two (48 kHz, as the recorder writes them) recorded on speakers, whose job
// compares them before it transcribes.
enum class Tracks { microphone, meetingOnSpeakers };

// A finished recording of `seconds` of tone, its tracks sealed as the recorder
// leaves them, and its row; a transcription job for it with `modelId` when one is given.
void addRecording(const fs::path &dataRoot, int seconds, const std::optional<std::string> &modelId = std::nullopt,
                  Tracks tracks = Tracks::microphone)
{
    EncryptionKeyManager keys(dataRoot);
    FileEncryptor encryptor(keys);
    Database database(dataRoot / "db.sqlite", keys);
    const fs::path track = dataRoot / "audio" / "meeting-mic.m4a";
    fs::create_directories(track.parent_path());
    if (tracks == Tracks::microphone && seconds % 60 == 0) {
        // Whole minutes, looped from one minute of tone without encoding again.
        ASSERT_TRUE(AudioSignal::makeRepeatedFile(track, "sine=frequency=440", "-ac 1 -ar 16000 -c:a aac", seconds / 60));
    } else if (tracks == Tracks::microphone) {
        ASSERT_TRUE(AudioSignal::makeFile(track, "sine=frequency=440:duration=" + std::to_string(seconds),
                                          "-ac 1 -ar 16000 -c:a aac"));
    } else {
        const fs::path system = dataRoot / "audio" / "meeting-system.m4a";
        ASSERT_TRUE(AudioSignal::makeRepeatedFile(track, "sine=frequency=440", "-ac 1 -ar 48000 -c:a aac", seconds / 60));
        ASSERT_TRUE(AudioSignal::makeRepeatedFile(system, "sine=frequency=660", "-ac 1 -ar 48000 -c:a aac", seconds / 60));
        encryptor.sealInFolder(ConfinedFolder(system.parent_path()), system.filename());
    }
    encryptor.sealInFolder(ConfinedFolder(track.parent_path()), track.filename());
    const auto start = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) - 1h;
    Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                               "isMeeting, meetingApp) VALUES (?, ?, ?, ?, ?, 'completed', 1, 'Zoom')");
    insert.bind(1, TimeFormatting::iso8601(start))
        .bind(2, TimeFormatting::iso8601(start + std::chrono::seconds(seconds)))
        .bind(3, track.string())
        .bind(4, double(seconds))
        .bind(5, tracks == Tracks::microphone ? "microphone" : "meeting:both:speakers");
    const std::int64_t recording = insert.insert();
    ASSERT_GT(recording, 0);
    if (modelId) {
        ASSERT_GT(database.insertTranscriptionJob(recording, modelId), 0);
    }
}

std::string jobStatus(const fs::path &dataRoot)
{
    EncryptionKeyManager keys(dataRoot);
    Database database(dataRoot / "db.sqlite", keys);
    Statement status(database, "SELECT status FROM transcriptionJob ORDER BY id LIMIT 1");
    return status.next() ? status.columnText(0) : "none";
}

// The size of a speech model, and so what its calls cost.
enum class SpeechModelSize { tiny, base };

// A speech model under the catalogue's name for base.en, run by Lumora's own
// programs: of the base size, its calls cost what a real model's of the size
// do; tiny, a track's windows pass in moments.
void installSpeechModel(const fs::path &dataRoot, SpeechModelSize modelSize)
{
    static TemporaryDirectory cache;
    const bool base = modelSize == SpeechModelSize::base;
    const fs::path written = cache.path() / (base ? "base" : "tiny") / "openai_whisper-base.en";
    if (!fs::exists(written / "config.json")) {
        OrvaneFixtureSize size = base ? OrvaneFixtureSize::base() : OrvaneFixtureSize::programTiny();
        size.vocabularySize = 51865;
        // After the start of transcript: English, transcribe, a timestamp,
        // two words, a timestamp, end of text.
        const std::vector<std::int64_t> script{50259, 50359, 50364, 464, 2068, 50414, 50257};
        OrvaneFixture::writeProgramSpeechModelFolder(written, size, script, FixtureTokenizerSize::realWidth);
    }
    const fs::path models = dataRoot / "Models" / "Whisper";
    fs::create_directories(models);
    fs::copy(written, models / "openai_whisper-base.en", fs::copy_options::recursive);
}

// Sends the program `signal`; how long it took to end, or none when it still
// runs after the time a quit may take.
std::optional<std::chrono::milliseconds> endWithSignal(DesktopSession &lumora, int signal = SIGTERM)
{
    QElapsedTimer quitting;
    quitting.start();
    ::kill(pid_t(lumora.pid()), signal);
    if (!lumora.waitForEnd(timeForLiveProgram(3s)))
        return std::nullopt;
    return std::chrono::milliseconds(quitting.elapsed());
}

// Clicks Quit in the popover; the time until the program ended, or none when
// it still runs after the time a quit may take.
std::optional<std::chrono::milliseconds> quitFromPopover(DesktopSession &lumora)
{
    const std::optional<QPoint> quit = lumora.popoverEntry("Quit");
    if (!quit)
        return std::nullopt;
    QElapsedTimer quitting;
    quitting.start();
    click(*quit);
    if (!lumora.waitForEnd(timeForLiveProgram(3s)))
        return std::nullopt;
    return std::chrono::milliseconds(quitting.elapsed());
}

// Sends SIGTERM while a job runs: the program ends within the time a quit
// takes, the usual way, with its shutdown complete, and the job is back to
// "pending" for the next start. The program's output, for more checks.
std::string quitAndExpectTheJobToWait(DesktopSession &lumora, const fs::path &dataRoot)
{
    const bool ended = endWithSignal(lumora).has_value();
    const std::string output = (ended ? lumora.output() : lumora.collectOutput()).toStdString();
    EXPECT_TRUE(ended) << "still running\n" << output;
    EXPECT_EQ(lumora.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(lumora.exitCode(), 0) << output;
    EXPECT_NE(output.find("Lifecycle: shutdown complete"), std::string::npos) << output;
    EXPECT_EQ(jobStatus(dataRoot), "pending");
    return output;
}

// The review window of the one meeting, opened from the search window's Meetings tab.
QString openReview(DesktopSession &lumora, const QString &searchId)
{
    xdotool({"windowactivate", "--sync", searchId});
    processEventsFor(1000);
    const QRect frame = geometryOf(searchId);
    const std::optional<QPoint> tab = waitForText(QRect(frame.x(), frame.y(), 240, 80), "Meetings");
    if (!tab)
        return {};
    std::optional<QPoint> row;
    for (int attempt = 0; attempt < 3 && !row; ++attempt) {
        click(*tab);
        // The list of meetings: the left third of the window's upper half. The
        // row is found by its source, whatever its transcription's state.
        row = waitForText(QRect(frame.x(), frame.y(), frame.width() / 3, frame.height() / 2), "Microphone", 4000);
    }
    if (!row)
        return {};
    click(*row);
    return windowNamed(lumora.pid(), "Meeting - .*");
}

// Samples, whenever the test's events run and when asked, that the program's
// tray icon is shown as long as the program runs and has not finished its
// shutdown, which ends capture and recording first.
class TrayIconWatch
{
public:
    explicit TrayIconWatch(DesktopSession &lumora) : m_lumora(lumora)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { sample(); });
        m_timer.start(50);
    }

    void sample()
    {
        if (m_sampling)
            return;
        m_sampling = true;
        // The icon first: an end or a finished shutdown seen after it covers a missing icon.
        const bool shown = trayIconFrame(m_lumora.pid()).has_value();
        QCoreApplication::processEvents();
        const bool ended = m_lumora.waitForEnd(0ms);
        if (!shown && !ended && !m_lumora.collectOutput().contains("Lifecycle: shutdown complete"))
            ++m_missing;
        ++m_samples;
        m_sampling = false;
    }

    // How many samples found the program running without its icon, of how many.
    int missing() const { return m_missing; }
    int samples() const { return m_samples; }

private:
    DesktopSession &m_lumora;
    QTimer m_timer;
    bool m_sampling = false;
    int m_missing = 0;
    int m_samples = 0;
};

// Closes a window as its title bar's close button does.
void closeWindow(const QString &windowId)
{
    xdotool({"windowactivate", "--sync", windowId});
    xdotool({"key", "alt+F4"});
}

} // namespace

// While capture is on, the tray icon stays, whatever windows open and close,
// and through a quit: at every sample either the program has ended or its
// icon is in the tray.
TEST(QuitEndToEnd, TheTrayIconStaysWhileCaptureIsOnUntilTheProgramHasEnded)
{
    if (const std::string missing = desktopMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    const DisplayLock display;
    const ScopedEnvironment realDisplay("QT_QPA_PLATFORM", std::nullopt);
    auto application = makeApplication(false);
    Home home("screenCaptureEnabled=true\n");

    DesktopSession lumora(home.dataRoot, home.config, {{"LUMORA_CONFIG_URL", "http://127.0.0.1:9"}});
    ASSERT_TRUE(lumora.started());
    ASSERT_TRUE(waitUntil([&] { return lumora.collectOutput().contains("Capture started"); }, timeForLiveProgram(20s)))
        << lumora.collectOutput().toStdString();
    ASSERT_TRUE(waitUntil([&] { return trayIconFrame(lumora.pid()).has_value(); }, timeForLiveProgram(20s)))
        << "no tray icon";
    TrayIconWatch watch(lumora);

    const QString searchId = lumora.openFromPopover("Search", "Lumora - Search");
    ASSERT_FALSE(searchId.isEmpty()) << "the search window did not open";
    const QString settingsId = lumora.openFromPopover("Settings", "Settings");
    ASSERT_FALSE(settingsId.isEmpty()) << "the settings window did not open";
    const auto shown = [&](const QString &id) {
        return xdotoolOutput({"search", "--onlyvisible", "--pid", QString::number(lumora.pid())}).split('\n').contains(id);
    };
    for (const QString &id : {searchId, settingsId}) {
        closeWindow(id);
        EXPECT_TRUE(waitUntil([&] { return !shown(id); }, timeForLiveProgram(5s))) << "a window did not close";
        processEventsFor(500);
    }
    EXPECT_EQ(watch.missing(), 0) << "of " << watch.samples() << " samples while windows opened and closed";

    // Quit with windows open again, the search window minimised: its preview of
    // captured screens would show earlier popovers, whose entries read like the real one's.
    const QString searchAgain = lumora.openFromPopover("Search", "Lumora - Search");
    ASSERT_FALSE(searchAgain.isEmpty()) << "the search window did not open again";
    xdotool({"windowminimize", "--sync", searchAgain});
    ASSERT_FALSE(lumora.openFromPopover("Settings", "Settings").isEmpty()) << "the settings window did not open again";
    const std::optional<QPoint> quit = lumora.popoverEntry("Quit");
    if (!quit)
        keepPicture(screenshot(), QStringLiteral("quit-end-to-end-popover.png"));
    ASSERT_TRUE(quit) << "no Quit in the popover";
    click(*quit);
    const int before = watch.samples();
    ASSERT_TRUE(waitUntil(
        [&] {
            watch.sample();
            return lumora.waitForEnd(0ms);
        },
        timeForLiveProgram(3s)))
        << "still running after Quit\n" << lumora.collectOutput().toStdString();
    EXPECT_EQ(watch.missing(), 0) << "of " << watch.samples() - before << " samples during the quit";
    EXPECT_TRUE(lumora.output().contains("Lifecycle: shutdown complete")) << lumora.output().toStdString();
}

TEST(QuitEndToEnd, QuitInThePopoverEndsTheProgramWithItsWindowsOpen)
{
    if (const std::string missing = desktopMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    const DisplayLock display;
    const ScopedEnvironment realDisplay("QT_QPA_PLATFORM", std::nullopt);
    auto application = makeApplication(false);
    // Capture stays off: the search window's preview would otherwise show
    // earlier popovers, whose entries read like the real one's.
    Home home("screenCaptureEnabled=false\n");
    addRecording(home.dataRoot, 6);

    DesktopSession lumora(home.dataRoot, home.config, {{"LUMORA_CONFIG_URL", "http://127.0.0.1:9"}});
    ASSERT_TRUE(lumora.started());
    // The search window hides itself when asked to close; the review and the
    // settings windows are windows of their own.
    const QString searchId = lumora.openFromPopover("Search", "Lumora - Search");
    ASSERT_FALSE(searchId.isEmpty()) << "the search window did not open";
    const QString reviewId = openReview(lumora, searchId);
    if (reviewId.isEmpty())
        keepPicture(screenshot(), QStringLiteral("quit-end-to-end-meetings.png"));
    ASSERT_FALSE(reviewId.isEmpty()) << "the review window did not open";
    ASSERT_FALSE(lumora.openFromPopover("Settings", "Settings").isEmpty()) << "the settings window did not open";

    const std::optional<std::chrono::milliseconds> took = quitFromPopover(lumora);
    ASSERT_TRUE(took) << "still running after Quit\n" << lumora.collectOutput().toStdString();
    EXPECT_EQ(lumora.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(lumora.exitCode(), 0);
    EXPECT_TRUE(lumora.output().contains("Lifecycle: shutdown complete")) << lumora.output().toStdString();
}

// Quitting while a transcription runs: the decoding stops, the process ends
// within the time a quit takes, even when one model call is still under way,
// and the job runs again at the next start.
TEST(QuitEndToEnd, QuittingDuringATranscriptionEndsAtOnceAndTheJobWaitsForTheNextStart)
{
    if (const std::string missing = desktopMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    const DisplayLock display;
    const ScopedEnvironment realDisplay("QT_QPA_PLATFORM", std::nullopt);
    auto application = makeApplication(false);

    enum class Way { quitButton, hangUp };
    for (const Way way : {Way::hangUp, Way::quitButton}) {
        SCOPED_TRACE(way == Way::quitButton ? "Quit in the popover" : "SIGHUP");
        Home home("screenCaptureEnabled=false\n");
        // A hundred and twenty windows of 30 seconds, each a call of the model's
        // full size: minutes of decoding, far longer than finding Quit in the
        // popover takes on a busy machine, so that the quit meets the job running.
        addRecording(home.dataRoot, 3600, "openai_whisper-base.en");
        installSpeechModel(home.dataRoot, SpeechModelSize::base);

        DesktopSession lumora(home.dataRoot, home.config, {{"LUMORA_CONFIG_URL", "http://127.0.0.1:9"}});
        ASSERT_TRUE(lumora.started());
        ASSERT_TRUE(waitUntil([&] { return lumora.collectOutput().contains("OrvaneEngine: Audio loaded"); },
                              timeForLiveProgram(180s)))
            << "the transcription did not start\n" << lumora.collectOutput().toStdString();
        // Well into the decoding of the first windows.
        processEventsFor(1500);

        const std::optional<std::chrono::milliseconds> took =
            way == Way::quitButton ? quitFromPopover(lumora) : endWithSignal(lumora, SIGHUP);
        ASSERT_TRUE(took) << "still running\n" << lumora.collectOutput().toStdString();
        const std::string output = lumora.output().toStdString();
        EXPECT_EQ(lumora.exitStatus(), QProcess::NormalExit) << output;
        EXPECT_EQ(lumora.exitCode(), 0) << output;
        EXPECT_NE(output.find("Lifecycle: shutdown complete"), std::string::npos) << output;
        EXPECT_EQ(output.find("Transcription complete"), std::string::npos) << "the job ended before the quit";
        EXPECT_EQ(output.find("failed"), std::string::npos) << output;
        EXPECT_EQ(jobStatus(home.dataRoot), "pending");
    }
}

// Quitting while a meeting job compares two long tracks: the comparison
// stops at its next piece, the process ends within the time a quit takes
// (with nothing left running, the usual way), nothing plain of the tracks is
// left, and the job runs again at the next start.
TEST(QuitEndToEnd, QuittingDuringAMeetingsTrackComparisonEndsAtOnceAndTheJobWaitsForTheNextStart)
{
    if (const std::string missing = desktopMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    const DisplayLock display;
    const ScopedEnvironment realDisplay("QT_QPA_PLATFORM", std::nullopt);
    auto application = makeApplication(false);
    Home home("screenCaptureEnabled=false\n");
    // Half an hour of each track: seconds of decoding, far longer than the test waits.
    addRecording(home.dataRoot, 1800, "openai_whisper-base.en", Tracks::meetingOnSpeakers);
    installSpeechModel(home.dataRoot, SpeechModelSize::tiny);

    DesktopSession lumora(home.dataRoot, home.config, {{"LUMORA_CONFIG_URL", "http://127.0.0.1:9"}});
    ASSERT_TRUE(lumora.started());
    ASSERT_TRUE(waitUntil([&] { return lumora.collectOutput().contains("Analyzing audio similarity"); },
                          timeForLiveProgram(120s)))
        << "the comparison did not start\n" << lumora.collectOutput().toStdString();
    processEventsFor(500);

    const std::string output = quitAndExpectTheJobToWait(lumora, home.dataRoot);
    EXPECT_EQ(output.find("AudioEchoCancellation: Analysis complete"), std::string::npos) << "the comparison ended before the quit";
    // Nothing was left running: the usual end.
    EXPECT_NE(output.find("Lifecycle: shutdown complete\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("abandoned"), std::string::npos) << output;
    for (const char *track : {"meeting-mic.m4a", "meeting-system.m4a"}) {
        EXPECT_FALSE(fs::exists(home.dataRoot / "audio" / track)) << track;
        EXPECT_TRUE(fs::exists(home.dataRoot / "audio" / (std::string(track) + ".enc"))) << track;
    }
}

// Quitting while a long meeting's track is diarized: the diarization stops
// after its current chunk, the process ends within the time a quit takes, and
// the job runs again at the next start.
TEST(QuitEndToEnd, QuittingDuringADiarizationEndsAtOnceAndTheJobWaitsForTheNextStart)
{
    if (const std::string missing = desktopMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    const DisplayLock display;
    const ScopedEnvironment realDisplay("QT_QPA_PLATFORM", std::nullopt);
    auto application = makeApplication(false);
    Home home("screenCaptureEnabled=false\nsmartSpeakerAssignment=both\n");
    // Ten minutes: twenty windows of a tiny speech model, then sixty chunks
    // of diarization at a real model's cost, far longer than the test waits.
    addRecording(home.dataRoot, 600, "openai_whisper-base.en");
    installSpeechModel(home.dataRoot, SpeechModelSize::tiny);
    const fs::path dataHome = home.folder.path() / "xdg";
    DiarizerTestModels::writeProgramModels(dataHome / "Sonexa" / "Models" / "speaker-diarization");

    DesktopSession lumora(home.dataRoot, home.config,
                          {{"LUMORA_CONFIG_URL", "http://127.0.0.1:9"},
                           {"XDG_DATA_HOME", QString::fromStdString(dataHome.string())}});
    ASSERT_TRUE(lumora.started());
    // The track is diarized right after its transcription, once its samples are read again.
    ASSERT_TRUE(waitUntil([&] { return lumora.collectOutput().contains("OrvaneEngine: Transcription complete"); },
                          timeForLiveProgram(180s)))
        << "the transcription did not end\n" << lumora.collectOutput().toStdString();
    processEventsFor(1500);

    // Not "completed": the diarization did not end before the quit.
    quitAndExpectTheJobToWait(lumora, home.dataRoot);
}

// What a user or another program can leave in a models folder, tried on the
// real program with a job waiting for the model: whatever it meets, the
// program says once why the model cannot be used, answers a later start,
// ends on SIGTERM with the job still waiting, and changes nothing outside the folder.
struct PlantedCase
{
    const char *what;
    // Plants the case in the speech models folder; `outside` is a file of the user's beside the data root.
    std::function<void(const fs::path &models, const fs::path &outside)> plant;
    // What the queue's line says after "cannot be used: ".
    const char *reason;
    // A line of the catalogue's that must also be said once, if any.
    const char *alsoSaid = nullptr;
};

fs::path catalogueModelFolder(const fs::path &models)
{
    const fs::path folder = models / "openai_whisper-base.en";
    fs::create_directories(folder);
    return folder;
}

TEST(QuitEndToEnd, PlantedModelFilesBlockNeitherTheProgramNorItsQuitAndAreSaidOnce)
{
    if (const std::string missing = desktopMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    const DisplayLock display;
    const ScopedEnvironment realDisplay("QT_QPA_PLATFORM", std::nullopt);
    auto application = makeApplication(false);
    const std::string outsideText = "{\"the user's\": \"own file\"}";

    const PlantedCase cases[] = {
        {"config.json a FIFO",
         [](const fs::path &models, const fs::path &) {
             ASSERT_EQ(::mkfifo((catalogueModelFolder(models) / "config.json").c_str(), 0600), 0);
         },
         "config.json is a FIFO, not a plain file"},
        {"config.json a link to the user's file",
         [](const fs::path &models, const fs::path &outside) {
             fs::create_symlink(outside, catalogueModelFolder(models) / "config.json");
         },
         "config.json is a link, not a plain file"},
        {"config.json a dangling link",
         [](const fs::path &models, const fs::path &outside) {
             fs::create_symlink(outside.parent_path() / "nowhere.json", catalogueModelFolder(models) / "config.json");
         },
         "config.json is a link, not a plain file"},
        {"config.json of 40 MB of nested brackets",
         [](const fs::path &models, const fs::path &) {
             FileIO::writeFile(catalogueModelFolder(models) / "config.json", Bytes(40u << 20, '['));
         },
         "config.json is larger than"},
        {"config.json nested too deeply",
         [](const fs::path &models, const fs::path &) {
             FileIO::writeFile(catalogueModelFolder(models) / "config.json", Bytes(512, '['));
         },
         "config.json is not valid: it is nested too deeply"},
        {"5,000 folders beside the model",
         [](const fs::path &models, const fs::path &) {
             catalogueModelFolder(models);
             for (int i = 0; i < 5000; ++i)
                 fs::create_directory(models / ("planted-" + std::to_string(i)));
         },
         "config.json is missing", "more folders than Lumora looks at"},
        {"the models folder a loop of links",
         [](const fs::path &models, const fs::path &) {
             fs::create_directories(models.parent_path());
             fs::create_symlink(models.parent_path() / "Loop", models);
             fs::create_symlink(models, models.parent_path() / "Loop");
         },
         "Whisper lies in a loop of links"},
    };

    for (const PlantedCase &c : cases) {
        SCOPED_TRACE(c.what);
        Home home("screenCaptureEnabled=false\n");
        const fs::path outside = home.folder.path() / "outside.json";
        FileIO::writeFile(outside, bytesOf(outsideText));
        addRecording(home.dataRoot, 5, "openai_whisper-base.en");
        c.plant(home.dataRoot / "Models" / "Whisper", outside);
        const std::size_t besideBefore = std::size_t(std::distance(fs::directory_iterator(home.folder.path()), {}));

        DesktopSession lumora(home.dataRoot, home.config, {{"LUMORA_CONFIG_URL", "http://127.0.0.1:9"}});
        ASSERT_TRUE(lumora.started());
        const std::string line = "TranscriptionQueue: Model openai_whisper-base.en cannot be used: ";
        const auto saidLines = [&](const std::string &output) {
            std::size_t count = 0;
            std::istringstream lines(output);
            for (std::string text; std::getline(lines, text);)
                count += text.find(line) != std::string::npos && text.find(c.reason) != std::string::npos;
            return count;
        };
        ASSERT_TRUE(waitUntil([&] { return saidLines(lumora.collectOutput().toStdString()) > 0; }, timeForLiveProgram(60s)))
            << lumora.collectOutput().toStdString();

        // A later start is answered while the catalogue and the queue look at the folder.
        QProcess later;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LUMORA_DATA_DIR", QString::fromStdString(home.dataRoot.string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(home.config.string()));
        environment.remove("QT_QPA_PLATFORM");
        later.setProcessEnvironment(environment);
        later.start(QString::fromStdString(lumoraBinary()), {});
        ASSERT_TRUE(later.waitForFinished(int(timeForLiveProgram(10s).count())));
        EXPECT_EQ(later.exitCode(), 0);
        EXPECT_TRUE(later.readAllStandardOutput().contains("Lumora is already running on the data root"));

        const std::string output = quitAndExpectTheJobToWait(lumora, home.dataRoot);
        EXPECT_EQ(saidLines(output), 1u) << output;
        if (c.alsoSaid) {
            EXPECT_EQ(QByteArray::fromStdString(output).count(c.alsoSaid), 1) << output;
        }
        EXPECT_EQ(stringOf(FileIO::readFile(outside, UINT64_MAX)), outsideText);
        EXPECT_EQ(std::size_t(std::distance(fs::directory_iterator(home.folder.path()), {})), besideBefore)
            << "nothing new beside the data root";
    }
}

// Without a tray host the popover's content is an ordinary window while
// capture is on, and it moves into a tray that appears later.
TEST(QuitEndToEnd, WithoutATrayTheMenuIsAWindowUntilATrayAppears)
{
    if (const std::string missing = desktopMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    auto application = makeApplication();
    // A display of the test's own, with no tray on it.
    QProcess server;
    server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    ASSERT_TRUE(server.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return server.canReadLine(); }, 10s) || server.waitForReadyRead(5000));
    const QString display = ":" + QString::fromUtf8(server.readLine()).trimmed();
    const auto onDisplay = [&](const QString &program, const QStringList &arguments) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", display);
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        process.waitForFinished(5000);
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    };

    Home home("screenCaptureEnabled=true\n");
    QProcess lumora;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("QT_QPA_PLATFORM");
    environment.insert("DISPLAY", display);
    environment.insert("LUMORA_DATA_DIR", QString::fromStdString(home.dataRoot.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(home.config.string()));
    environment.insert("LUMORA_CONFIG_URL", "http://127.0.0.1:9");
    environment.insert("OMP_THREAD_LIMIT", "1");
    lumora.setProcessEnvironment(environment);
    lumora.start(QString::fromStdString(lumoraBinary()), {});
    ASSERT_TRUE(lumora.waitForStarted());
    const QString pid = QString::number(lumora.processId());
    // The program's shown windows titled exactly so: xdotool's name search
    // ignores case, and the tray icon's own window is called "lumora".
    const auto shownWindow = [&](const QString &title) {
        const QStringList ids = onDisplay("xdotool", {"search", "--onlyvisible", "--pid", pid}).split('\n', Qt::SkipEmptyParts);
        return std::any_of(ids.begin(), ids.end(),
                           [&](const QString &id) { return onDisplay("xdotool", {"getwindowname", id}) == title; });
    };
    const auto visibleWindow = [&] { return shownWindow("Lumora"); };
    const auto trayIcon = [&] { return shownWindow("lumora"); };

    QByteArray errors;
    EXPECT_TRUE(waitUntil(
        [&] {
            errors += lumora.readAllStandardError();
            return errors.contains("there is no system tray") && visibleWindow();
        },
        timeForLiveProgram(20s)))
        << "no window and no word without a tray\n" << errors.toStdString();

    // A tray appears: the window goes and the icon docks in the tray.
    QProcess trayer;
    QProcessEnvironment trayEnvironment = QProcessEnvironment::systemEnvironment();
    trayEnvironment.insert("DISPLAY", display);
    trayer.setProcessEnvironment(trayEnvironment);
    trayer.start("trayer", {"--edge", "top", "--align", "right"});
    ASSERT_TRUE(trayer.waitForStarted());
    EXPECT_TRUE(waitUntil([&] { return !visibleWindow() && trayIcon(); }, timeForLiveProgram(10s)))
        << "the window stayed beside the tray, or the icon is not in it";
    // The tray goes again: the window comes back.
    trayer.kill();
    trayer.waitForFinished();
    EXPECT_TRUE(waitUntil([&] { return visibleWindow(); }, timeForLiveProgram(10s)))
        << "capture went on with no control in sight";

    ::kill(pid_t(lumora.processId()), SIGTERM);
    EXPECT_TRUE(lumora.waitForFinished(int(timeForLiveProgram(3s).count())));
    errors += lumora.readAllStandardError();
    EXPECT_TRUE(errors.contains("Lifecycle: shutdown complete")) << errors.toStdString();
    if (lumora.state() != QProcess::NotRunning) {
        lumora.kill();
        lumora.waitForFinished();
    }
    server.terminate();
    server.waitForFinished();
}
