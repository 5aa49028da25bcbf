#include "AppTestSupport.h"
#include "ScreenDriver.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Media/TextRecognizer.h"
#include "Security/FileEncryptor.h"
#include "Security/KeychainStore.h"
#include "Storage/TimeFormatting.h"

#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>

namespace {

namespace fs = std::filesystem;

TEST(SettingsEndToEnd, SettingsFromThePopoverStoreTheLoginItemAndExclusionsAndOpenHelp)
{
    if (const std::string missing = desktopMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    const DesktopHome home;
    const fs::path config = home.config();
    const fs::path share = home.path() / "share";
    fs::create_directories(share / "applications");
    for (const auto &[id, name] : std::vector<std::pair<std::string, std::string>>{
             {"org.example.Quillpad", "Quillpad"}, {"org.example.Harbour", "Harbour Charts"},
             {"org.example.Beacon", "Beacon Mail"}})
        FileIO::writeFile(share / "applications" / (id + ".desktop"),
                          bytesOf("[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n"));

    DesktopSession lumora(home.dataRoot(), config,
                          {{"XDG_DATA_HOME", QString::fromStdString((home.path() / "data-home").string())},
                           {"XDG_DATA_DIRS", QString::fromStdString(share.string())}});
    ASSERT_TRUE(lumora.started());
    QString settings = lumora.openFromPopover("Settings", "Settings");
    if (settings.isEmpty()) {
        keepPicture(screenshot(), QStringLiteral("settings-end-to-end-popover.png"));
        FAIL() << "the settings window did not open from the popover";
    }
    xdotool({"windowactivate", "--sync", settings});
    processEventsFor(500);
    const QRect frame = geometryOf(settings);
    EXPECT_EQ(frame.size(), QSize(700, 580));

    // General comes first: ticking the login box writes the autostart entry.
    const fs::path entry = config / "autostart" / "com.lumora.Lumora.desktop";
    const std::optional<QPoint> login = waitForText(frame, "Open Lumora at login");
    EXPECT_TRUE(login) << "no General page";
    if (login) {
        click(*login);
        EXPECT_TRUE(waitUntil([&] { return fs::exists(entry); }, 5000)) << "no autostart entry";
        if (fs::exists(entry)) {
            const std::string text = stringOf(FileIO::readFile(entry, UINT64_MAX));
            EXPECT_NE(text.find("Exec=\"" + fs::canonical(lumoraBinary()).string() + "\""), std::string::npos)
                << text;
        }
    }

    // On Screen, typing filters the applications; ticking one excludes it.
    const std::optional<QPoint> screenTab = waitForText(QRect(frame.x(), frame.y(), frame.width(), 90), "Screen");
    ASSERT_TRUE(screenTab) << "no tab bar";
    click(*screenTab);
    const std::optional<QPoint> search = waitForText(frame, "Search apps");
    EXPECT_TRUE(search) << "no Screen page";
    if (search) {
        click(*search);
        xdotool({"type", "--delay", "40", "quill"});
        // The applications' names are read apart from the check boxes and
        // icons on their left: read beside its icon, a name loses its first
        // letter to it ("Quillpad" reads "auillpad").
        const QRect names = frame.adjusted(100, 0, 0, 0);
        EXPECT_TRUE(waitUntil([&] { return !findText(names, "Harbour"); },
                              timeForLiveProgram(std::chrono::seconds(5))))
            << "the list is not filtered";
        const std::optional<QPoint> row = waitForText(names, "Quillpad");
        EXPECT_TRUE(row) << "the application is not listed";
        if (row)
            click(*row);
        const fs::path settingsFile = home.settingsFile();
        EXPECT_TRUE(waitUntil(
            [&] { return stringOf(FileIO::readFile(settingsFile, UINT64_MAX)).find("excludedApps") != std::string::npos; }, 10000));
        const std::string stored = stringOf(FileIO::readFile(settingsFile, UINT64_MAX));
        EXPECT_NE(stored.find("org.example.Quillpad"), std::string::npos) << stored;
    }
    keepPicture(screenshot().copy(frame), QStringLiteral("settings-end-to-end.png"));

    // "Learn more..." opens the help article in a window of its own.
    const std::optional<QPoint> learnMore = waitForText(frame, "Learn more");
    EXPECT_TRUE(learnMore) << "no banner link";
    if (learnMore) {
        click(*learnMore);
        const QString help = windowNamed(lumora.pid(), "Help");
        EXPECT_FALSE(help.isEmpty()) << "the help window did not open";
        if (!help.isEmpty()) {
            xdotool({"windowactivate", "--sync", help});
            processEventsFor(500);
            const QRect helpFrame = geometryOf(help);
            EXPECT_TRUE(waitForText(helpFrame, "Unfortunately")) << "no article";
            keepPicture(screenshot().copy(helpFrame), QStringLiteral("help-end-to-end.png"));
        }
    }

    // Closed on Screen, opened again from the popover: still on Screen.
    xdotool({"windowactivate", "--sync", settings});
    xdotool({"key", "alt+F4"});
    EXPECT_TRUE(waitUntil(
        [&] { return windowNamed(lumora.pid(), "Settings", std::chrono::milliseconds(200)).isEmpty(); }, 5000))
        << "the settings window did not close";
    settings = lumora.openFromPopover("Settings", "Settings");
    EXPECT_FALSE(settings.isEmpty()) << "the settings window did not open again";
    if (!settings.isEmpty()) {
        xdotool({"windowactivate", "--sync", settings});
        EXPECT_TRUE(waitForText(geometryOf(settings), "Exclude Apps")) << "not on the Screen page";
    }
    lumora.stop();
}

// A data root as days of use leave it: frames (one packed into a chunk), a
// sealed meeting recording, a contact and the plain backup of an earlier
// conversion.
void fillDataRoot(const fs::path &data)
{
    fs::create_directories(data);
    EncryptionKeyManager keys(data);
    FileEncryptor encryptor(keys);
    Database database(data / "db.sqlite", keys);
    const auto at = [](const char *iso) { return *TimeFormatting::parseIso8601(iso); };
    const auto sealed = [&](const fs::path &plain) {
        fs::create_directories(plain.parent_path());
        FileIO::writeFile(fs::path(plain.string() + ".enc"), encryptor.encrypt(Bytes(2048, 0x42)));
    };
    const std::int64_t segment = database.insertSegment(database.upsertApp("org.gnome.Terminal", "Terminal"),
                                                        at("2025-03-07T10:00:00Z"), "bash");
    const std::int64_t chunk =
        database.insertVideoChunk(at("2025-03-07T10:00:00Z"), at("2025-03-07T10:00:05Z"), "2025/03/07/10-00-00.mp4", 1);
    sealed(data / "chunks" / "2025/03/07/10-00-00.mp4");
    for (const char *time : {"2025-03-07T10:00:00Z", "2025-03-07T10:00:05Z"}) {
        const std::string path = frameImagePath(time);
        const std::int64_t frame = database.insertFrame(at(time), segment, path, 1536, 960);
        database.storeRecognizedText(frame, {{"quarterly figures", {0.1, 0.1, 0.3, 0.05}}});
        sealed(data / "frames" / path);
        if (std::string(time).ends_with("00Z"))
            database.assignFrameToChunk(frame, chunk, 0);
    }
    const fs::path track = data / "audio" / "2025/03/07" / "meeting-10-00-00-mic.m4a";
    sealed(track);
    database.insertAudioSegment({0, "2025-03-07T10:00:00Z", "2025-03-07T10:30:00Z", track.string(), 1800.0,
                                 "meeting:mic", "completed", true, "Zoom"});
    ASSERT_GT(database.insertAttendee("Ada Contact", AttendeeRole::contact), 0);
    ASSERT_EQ(database.getFrameCount(), 2);
    FileIO::writeFile(data / "db.sqlite.backup", bytesOf(std::string("SQLite format 3") + std::string(4096, '\0')));
}

TEST(SettingsEndToEnd, TheKeyGoesOnlyToTheKeyringAndDeleteAllEmptiesTheStore)
{
    if (const std::string missing = desktopMissing(SessionBus::needed); !missing.empty())
        GTEST_SKIP() << missing;
    const DesktopHome home;
    const fs::path config = home.config();
    const fs::path data = home.dataRoot();
    const fs::path settingsFile = home.settingsFile();
    ASSERT_NO_FATAL_FAILURE(fillDataRoot(data));
    const std::string key = "sk-e2e-" + Crypto::toHex(Crypto::randomBytes(8));
    KeychainStore::remove("super_api_key");

    DesktopSession lumora(data, config, {{"XDG_DATA_HOME", QString::fromStdString((home.path() / "data-home").string())}});
    ASSERT_TRUE(lumora.started());
    // The recording waits for a speech model, and the popover shows a note
    // about it above its entries once the program has looked for one: the
    // popover is opened with the note there, so that its entries stay put.
    ASSERT_TRUE(waitUntil([&] { return lumora.collectOutput().contains("not available, waiting"); },
                          timeForLiveProgram(std::chrono::seconds(20))))
        << lumora.collectOutput().toStdString();
    const QString settings = lumora.openFromPopover("Settings", "Settings");
    if (settings.isEmpty()) {
        keepPicture(screenshot(), QStringLiteral("settings-storage-end-to-end-popover.png"));
        FAIL() << "the settings window did not open from the popover";
    }
    xdotool({"windowactivate", "--sync", settings});
    processEventsFor(500);
    const QRect frame = geometryOf(settings);
    const QRect tabBar(frame.x(), frame.y(), frame.width(), 90);

    // Meetings: the typed key lands in the keyring.
    const std::optional<QPoint> meetingsTab = waitForText(tabBar, "Meetings");
    ASSERT_TRUE(meetingsTab) << "no tab bar";
    click(*meetingsTab);
    // The field itself shows only a faint placeholder: it lies right of its label.
    std::optional<QPoint> keyField = waitForText(frame, "API Key");
    if (keyField)
        keyField = *keyField + QPoint(120, 0);
    EXPECT_TRUE(keyField) << "no Meetings page";
    if (keyField) {
        click(*keyField);
        xdotool({"type", "--delay", "30", QString::fromStdString(key)});
        EXPECT_TRUE(waitUntil([&] { return KeychainStore::get("super_api_key") == key; }, 10000))
            << KeychainStore::get("super_api_key").value_or("<none>");
    }

    // Storage: the usage shows, then everything recorded goes.
    const std::optional<QPoint> storageTab = waitForText(tabBar, "Storage");
    ASSERT_TRUE(storageTab);
    click(*storageTab);
    EXPECT_TRUE(waitForText(frame, "KB", 10000) || waitForText(frame, "MB", 1000)) << "no disk usage";
    keepPicture(screenshot().copy(frame), QStringLiteral("settings-storage-end-to-end.png"));
    const std::optional<QPoint> deleteAll = waitForText(frame, "Delete All Data");
    EXPECT_TRUE(deleteAll) << "no Storage page";
    if (deleteAll) {
        click(*deleteAll);
        const QString alert = windowNamed(lumora.pid(), "Delete All Data\\?");
        EXPECT_FALSE(alert.isEmpty()) << "no confirmation";
        if (!alert.isEmpty()) {
            xdotool({"windowactivate", "--sync", alert});
            processEventsFor(300);
            const QRect alertFrame = geometryOf(alert);
            // The buttons sit at the bottom of the alert, below its texts.
            const QRect buttons(alertFrame.x(), alertFrame.y() + alertFrame.height() * 3 / 5, alertFrame.width(),
                                alertFrame.height() * 2 / 5);
            const std::optional<QPoint> confirm = waitForText(buttons, "Delete");
            EXPECT_TRUE(confirm) << "no Delete button";
            if (confirm)
                click(*confirm);
        }
        EXPECT_TRUE(waitUntil([&] { return !fs::exists(data / "db.sqlite.backup"); }, 20000)) << "the backup stayed";
    }
    lumora.stop();

    EXPECT_EQ(KeychainStore::get("super_api_key"), key);
    EXPECT_EQ(stringOf(FileIO::readFile(settingsFile, UINT64_MAX)).find(key), std::string::npos);
    EXPECT_EQ(lumora.output().indexOf(QByteArray::fromStdString(key)), -1);
    KeychainStore::remove("super_api_key");

    EncryptionKeyManager keys(data);
    Database database(data / "db.sqlite", keys);
    ASSERT_TRUE(database.isOpen());
    EXPECT_EQ(database.getFrameCount(), 0);
    EXPECT_FALSE(database.getChunkInfo(1));
    EXPECT_TRUE(database.getAudioSegments(std::nullopt, 10).empty());
    const std::vector<SuperAttendee> contacts = database.getAllAttendees();
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].name, "Ada Contact");
    for (const char *folder : {"frames", "chunks", "audio"})
        EXPECT_TRUE(fs::is_directory(data / folder) && fs::is_empty(data / folder)) << folder;
}

} // namespace
