#include "AppTestSupport.h"
#include "ScreenDriver.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Media/TextRecognizer.h"
#include "Security/KeychainStore.h"
#include "Support/LocalHttpServer.h"

#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>

namespace {

namespace fs = std::filesystem;

// A data root with two transcribed meetings and the owner's contact.
void makeStore(const fs::path &dataRoot)
{
    fs::create_directories(dataRoot);
    EncryptionKeyManager keys(dataRoot);
    Database database(dataRoot / "db.sqlite", keys);
    EXPECT_TRUE(database.execute("INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, isMeeting, "
                     "meetingApp) VALUES ('2025-03-03T13:05:00Z', '2025-03-03T13:35:00Z', '/nowhere/a-mic.m4a', 1800, "
                     "'meeting:mic', 'completed', 1, 'Harbour'), ('2025-03-04T09:00:00Z', '2025-03-04T09:20:00Z', "
                     "'/nowhere/b-mic.m4a', 1200, 'meeting:mic', 'completed', 1, 'Beacon')"));
    EXPECT_TRUE(database.execute("INSERT INTO transcript (audioSegmentId, startOffset, endOffset, text, speaker) VALUES "
                     "(1, 0, 4, 'Let us plan the lighthouse budget.', 'You'), "
                     "(1, 5, 9, 'I will draft the numbers.', 'Others'), "
                     "(2, 0, 4, 'Quick status check.', 'You')"));
    EXPECT_TRUE(database.execute("INSERT INTO superAttendee (name, isOwner) VALUES ('Mira Holt', 1)"));
}

// The chat service's stand-in: one analysis, held back until the test lets it go
// (at most 90 seconds: longer than reading the screen takes on a busy machine,
// shorter than the client waits for an answer).
class HeldChatService
{
public:
    HeldChatService()
    {
        m_server.server().Post(".*", [this](const httplib::Request &, httplib::Response &response) {
            std::unique_lock hold(m_lock);
            m_released.wait_for(hold, std::chrono::seconds(90), [this] { return m_open; });
            const std::string content = R"({\"meetingName\": \"Lighthouse Budget\", \"summary\": \"Budget planned.\", )"
                                        R"(\"ownerActionItems\": [\"Send the sheet\"], )"
                                        R"(\"othersActionItems\": [\"Draft the numbers\"]})";
            response.set_content(R"({"choices":[{"message":{"role":"assistant","content":")" + content + R"("}}]})",
                                 "application/json");
        });
        m_server.start();
    }
    ~HeldChatService()
    {
        release();
        m_server.stop();
    }
    void release()
    {
        {
            std::lock_guard guard(m_lock);
            m_open = true;
        }
        m_released.notify_all();
    }
    std::string baseURL() const { return m_server.baseURL(); }

private:
    std::mutex m_lock;
    std::condition_variable m_released;
    bool m_open = false;
    LocalHttpServer m_server;
};

TEST(WorkspaceEndToEnd, AnalysesAMeetingAndExportsBothFromThePopoversWorkspace)
{
    if (const std::string missing = desktopMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus)
        GTEST_SKIP() << "needs the session's keyring (run under scripts/with-desktop)";
    const DesktopHome home;

    // The program reads the user's key from the keyring's one account; an
    // earlier value there is put back afterwards.
    const std::optional<std::string> earlierKey = KeychainStore::get("super_api_key");
    ASSERT_TRUE(KeychainStore::set("sk-test-" + Crypto::toHex(Crypto::randomBytes(8)), "super_api_key"));
    struct RestoreKey
    {
        const std::optional<std::string> &earlier;
        ~RestoreKey()
        {
            if (earlier)
                KeychainStore::set(*earlier, "super_api_key");
            else
                KeychainStore::remove("super_api_key");
        }
    } restoreKey{earlierKey};

    const fs::path dataRoot = home.dataRoot();
    const fs::path config = home.config();
    const fs::path exportFolder = home.path() / "exported";
    fs::create_directories(exportFolder);
    makeStore(dataRoot);
    home.writeSettings("screenCaptureEnabled=false\nsuper_export_folder=" + exportFolder.string() + "\n");
    HeldChatService service;

    DesktopSession lumora(dataRoot, config, {{"LUMORA_CHAT_URL", QString::fromStdString(service.baseURL())}});
    ASSERT_TRUE(lumora.started());
    // The held answers are let go before the program is asked to quit.
    const auto stop = [&] {
        service.release();
        lumora.stop();
    };
    const QString windowId = lumora.openFromPopover("Super User", "Lumora - Super User");
    if (windowId.isEmpty()) {
        keepPicture(screenshot(), QStringLiteral("workspace-end-to-end-popover.png"));
        stop();
        FAIL() << "the workspace window did not open";
    }
    xdotool({"windowactivate", "--sync", windowId});
    processEventsFor(800);
    const QRect frame = geometryOf(windowId);
    // The window's three columns at its first size: the sidebar, the selected
    // meeting, and the panels of its action items and attendees. Each is read
    // on its own: reading the screen takes long on a busy machine.
    const QRect sidebar(frame.x(), frame.y(), 280, frame.height());
    const QRect meeting(frame.x() + 280, frame.y(), 460, frame.height());
    const QRect panels(frame.x() + 730, frame.y(), frame.width() - 730, frame.height());

    // Selecting the first meeting shows its blocks, "You" under the owner's name.
    // Stops the program and fails, keeping a picture of the screen.
    const auto fail = [&](const char *what) {
        keepPicture(screenshot(), QStringLiteral("workspace-end-to-end-failed.png"));
        stop();
        FAIL() << what;
    };
    const std::optional<QPoint> row = waitForText(sidebar, "Harbour");
    if (!row)
        return fail("the meeting is not listed");
    EXPECT_TRUE(findText(sidebar, "2 meetings"));
    click(*row);
    EXPECT_TRUE(waitForText(meeting, "Mira Holt")) << "no block under the owner's name";
    EXPECT_TRUE(findText(meeting, "lighthouse budget"));

    // "Analyze": in progress while the service holds its answer, then the outcome.
    const std::optional<QPoint> analyze = waitForText(meeting, "Analyze");
    if (!analyze)
        return fail("no Analyze button");
    click(*analyze);
    EXPECT_TRUE(waitForText(meeting, "Analyzing")) << "no progress shown";
    service.release();
    EXPECT_TRUE(waitForText(meeting, "Budget planned.", 15000)) << "no summary";
    EXPECT_TRUE(findText(panels, "Send the sheet"));
    EXPECT_TRUE(findText(panels, "Draft the numbers"));
    EXPECT_TRUE(findText(panels, "Others"));
    EXPECT_TRUE(waitForText(sidebar, "Lighthouse Budget")) << "the meeting row has not its new name";

    // Export writes one file per transcribed meeting.
    const std::optional<QPoint> exportButton = findText(sidebar, "Export");
    if (!exportButton)
        return fail("no export button");
    click(*exportButton);
    EXPECT_TRUE(waitUntil(
        [&] {
            return std::distance(fs::directory_iterator(exportFolder), fs::directory_iterator()) == 2;
        },
        10000))
        << "not both files exported";
    EXPECT_TRUE(waitForText(sidebar, "Exported 2 meetings (0 skipped)")) << "no export status";
    keepPicture(screenshot().copy(frame), QStringLiteral("workspace-end-to-end.png"));
    stop();
}

// A WAV file of `bytes` bytes of silence (16-bit mono 48 kHz), sparse on disk.
void writeLongWav(const fs::path &file, std::uint32_t bytes)
{
    const auto le32 = [](std::uint32_t value) {
        return Bytes{std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
    };
    Bytes header = bytesOf("RIFF");
    const auto append = [&header](const Bytes &more) { header.insert(header.end(), more.begin(), more.end()); };
    append(le32(bytes + 36));
    append(bytesOf("WAVEfmt "));
    append(le32(16));
    append({1, 0, 1, 0});     // PCM, one channel
    append(le32(48000));      // frames a second
    append(le32(96000));      // bytes a second
    append({2, 0, 16, 0});    // block size, bits
    append(bytesOf("data"));
    append(le32(bytes));
    FileIO::writeFile(file, header);
    fs::resize_file(file, header.size() + bytes);
}

// The program is killed while it imports a long WAV file; after the next
// launch no plain copy of it is anywhere in the data root.
TEST(WorkspaceEndToEnd, AnImportKilledMidwayLeavesNoPlainCopyAfterTheNextLaunch)
{
    if (const std::string missing = desktopMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    const DesktopHome home;
    const fs::path dataRoot = home.dataRoot();
    const fs::path config = home.config();
    const fs::path source = home.path() / "long call.wav";
    writeLongWav(source, 1500u * 1000 * 1000);
    makeStore(dataRoot);

    {
        DesktopSession lumora(dataRoot, config);
        ASSERT_TRUE(lumora.started());
        const QString windowId = lumora.openFromPopover("Super User", "Lumora - Super User");
        ASSERT_FALSE(windowId.isEmpty()) << "the workspace window did not open";
        xdotool({"windowactivate", "--sync", windowId});
        processEventsFor(800);
        const QRect frame = geometryOf(windowId);
        const std::optional<QPoint> importButton = waitForText(QRect(frame.x(), frame.y(), 360, frame.height()), "Import");
        ASSERT_TRUE(importButton) << "no import button";
        click(*importButton);
        const QString panel = windowNamed(lumora.pid(), "Import Audio for Transcription");
        ASSERT_FALSE(panel.isEmpty()) << "no file panel";
        xdotool({"windowactivate", "--sync", panel});
        xdotool({"type", "--delay", "5", QString::fromStdString(source.string())});
        xdotool({"key", "Return"});
        // The first file of the import in the data root's audio folder: the kill follows at once.
        const bool importing = waitUntil(
            [&] {
                std::error_code error;
                for (fs::recursive_directory_iterator it(dataRoot / "audio", error), end; !error && it != end;
                     it.increment(error))
                    if (it->is_regular_file())
                        return true;
                return false;
            },
            timeForLiveProgram(std::chrono::seconds(20)).count());
        ::kill(pid_t(lumora.pid()), SIGKILL);
        ASSERT_TRUE(importing) << "the import did not start";
        lumora.stop();
    }

    DesktopSession nextLaunch(dataRoot, config);
    ASSERT_TRUE(nextLaunch.started());
    processEventsFor(int(timeForLiveProgram(std::chrono::seconds(6)).count()));
    nextLaunch.stop();
    EXPECT_TRUE(nextLaunch.output().contains("launch sweep removed")) << nextLaunch.output().toStdString();
    std::string plain;
    for (const fs::path &path : plainAudioBelow(dataRoot))
        plain += path.string() + "\n";
    EXPECT_EQ(plain, "");
}

} // namespace
