#include "AppTestSupport.h"
#include "ScreenDriver.h"

#include "Platform/FileIO.h"
#include "Platform/TextRecognizer.h"

#include <QImage>
#include <QMap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>

namespace {

namespace fs = std::filesystem;

// The centre, in screen pixels, of the first recognised line of `area` that holds `text`.
std::optional<QPoint> findText(const QRect &area, const std::string &text, int scale = 3)
{
    const QImage part = screenshot().copy(area);
    // Interface text is small: enlarged, it reads reliably.
    const QImage large = part.scaled(part.size() * scale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto lines = TextRecognizer::recognize(asImage(large), TextRecognizer::Level::fast, false);
    if (!lines)
        return std::nullopt;
    for (const TextObservation &line : *lines) {
        const std::size_t at = line.text.find(text);
        if (at == std::string::npos)
            continue;
        // The middle of the matched words, taken proportionally along the line.
        const double share = (double(at) + double(text.size()) / 2) / double(std::max<std::size_t>(1, line.text.size()));
        const double x = (line.x + line.width * share) * part.width();
        const double y = (1.0 - line.y - line.height / 2) * part.height();
        return area.topLeft() + QPoint(int(x), int(y));
    }
    return std::nullopt;
}

std::optional<QPoint> waitForText(const QRect &area, const std::string &text, int milliseconds = 5000, int scale = 3)
{
    std::optional<QPoint> found;
    waitUntil(
        [&] {
            found = findText(area, text, scale);
            return found.has_value();
        },
        milliseconds);
    return found;
}

QRect geometryOf(const QString &windowId)
{
    QMap<QString, int> values;
    for (const QString &line : xdotoolOutput({"getwindowgeometry", "--shell", windowId}).split('\n'))
        values[line.section('=', 0, 0)] = line.section('=', 1).toInt();
    return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
}

// The first visible window of the program with this exact title.
QString windowNamed(qint64 pid, const QString &title, int milliseconds = 10000)
{
    QString found;
    waitUntil(
        [&] {
            found = xdotoolOutput({"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name",
                                   "^" + title + "$"})
                        .section('\n', 0, 0);
            return !found.isEmpty();
        },
        milliseconds);
    return found;
}

TEST(SettingsEndToEnd, SettingsFromThePopoverStoreTheLoginItemAndExclusionsAndOpenHelp)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    if (QStandardPaths::findExecutable("trayer").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs the trayer tray host and xdotool";
    const DisplayLock display;
    ::unsetenv("QT_QPA_PLATFORM");
    auto application = makeApplication(false);

    TemporaryDirectory home;
    const fs::path config = home.path() / "config";
    const fs::path share = home.path() / "share";
    fs::create_directories(config / "com.lumora");
    FileIO::writeFile(config / "com.lumora" / "Lumora.conf",
                      bytesOf("[General]\nhasCompletedOnboarding=true\nscreenCaptureEnabled=false\n"));
    fs::create_directories(share / "applications");
    for (const auto &[id, name] : std::vector<std::pair<std::string, std::string>>{
             {"org.example.Quillpad", "Quillpad"}, {"org.example.Harbour", "Harbour Charts"},
             {"org.example.Beacon", "Beacon Mail"}})
        FileIO::writeFile(share / "applications" / (id + ".desktop"),
                          bytesOf("[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n"));

    QProcess trayer;
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                            "--heighttype", "pixel", "--height", "32"});
    ASSERT_TRUE(trayer.waitForStarted());
    QProcess lumora;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LUMORA_DATA_DIR", QString::fromStdString((home.path() / "data").string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((home.path() / "data-home").string()));
    environment.insert("XDG_DATA_DIRS", QString::fromStdString(share.string()));
    environment.insert("OMP_THREAD_LIMIT", "1");
    environment.remove("QT_QPA_PLATFORM");
    lumora.setProcessEnvironment(environment);
    lumora.start(QString::fromStdString(lumoraBinary()), {});
    ASSERT_TRUE(lumora.waitForStarted());
    const auto stop = [&] {
        ::kill(pid_t(lumora.processId()), SIGTERM);
        lumora.waitForFinished(10000);
        trayer.kill();
        trayer.waitForFinished();
    };

    // The status item is the program's window embedded in the tray; a click opens the popover.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    std::optional<QRect> icon;
    waitUntil(
        [&] {
            for (const QString &id : xdotoolOutput({"search", "--class", "lumora"}).split('\n', Qt::SkipEmptyParts)) {
                const QRect frame = geometryOf(id);
                if (frame.width() > 0 && frame.width() < 64 && frame.height() < 64)
                    icon = frame;
            }
            return icon.has_value();
        },
        20000);
    const auto openSettings = [&]() -> QString {
        if (!icon)
            return {};
        click(icon->center());
        const std::optional<QPoint> entry = waitForText(QRect(screen.width() - 600, 0, 600, 700), "Settings");
        if (!entry)
            return {};
        click(*entry);
        return windowNamed(lumora.processId(), "Settings");
    };
    QString settings = openSettings();
    if (settings.isEmpty()) {
        screenshot().save(QStringLiteral("settings-end-to-end-popover.png"));
        stop();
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
            const std::string text = stringOf(FileIO::readFile(entry));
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
        processEventsFor(500);
        EXPECT_FALSE(findText(frame, "Harbour")) << "the list is not filtered";
        const std::optional<QPoint> row = waitForText(frame, "Quillpad");
        EXPECT_TRUE(row) << "the application is not listed";
        if (row)
            click(*row);
                const fs::path settingsFile = config / "com.lumora" / "Lumora.conf";
        EXPECT_TRUE(waitUntil(
            [&] { return stringOf(FileIO::readFile(settingsFile)).find("excludedApps") != std::string::npos; }, 10000));
        const std::string stored = stringOf(FileIO::readFile(settingsFile));
        EXPECT_NE(stored.find("org.example.Quillpad"), std::string::npos) << stored;
    }
    screenshot().copy(frame).save(QStringLiteral("settings-end-to-end.png"));

    // "Learn more..." opens the help article in a window of its own.
    const std::optional<QPoint> learnMore = waitForText(frame, "Learn more");
    EXPECT_TRUE(learnMore) << "no banner link";
    if (learnMore) {
        click(*learnMore);
        const QString help = windowNamed(lumora.processId(), "Help");
        EXPECT_FALSE(help.isEmpty()) << "the help window did not open";
        if (!help.isEmpty()) {
            xdotool({"windowactivate", "--sync", help});
            processEventsFor(500);
            const QRect helpFrame = geometryOf(help);
            EXPECT_TRUE(waitForText(helpFrame, "Unfortunately")) << "no article";
            screenshot().copy(helpFrame).save(QStringLiteral("help-end-to-end.png"));
        }
    }

    // Closed on Screen, opened again from the popover: still on Screen.
    xdotool({"windowactivate", "--sync", settings});
    xdotool({"key", "alt+F4"});
    EXPECT_TRUE(waitUntil([&] { return windowNamed(lumora.processId(), "Settings", 200).isEmpty(); }, 5000))
        << "the settings window did not close";
    settings = openSettings();
    EXPECT_FALSE(settings.isEmpty()) << "the settings window did not open again";
    if (!settings.isEmpty()) {
        xdotool({"windowactivate", "--sync", settings});
        EXPECT_TRUE(waitForText(geometryOf(settings), "Exclude Apps")) << "not on the Screen page";
    }
    stop();
}

} // namespace
