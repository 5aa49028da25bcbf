#include "AppTestSupport.h"
#include "ScreenDriver.h"

#include "Platform/FileIO.h"
#include "Platform/TextRecognizer.h"
#include "Security/FileEncryptor.h"
#include "Storage/FrameStore.h"
#include "Storage/TimeFormatting.h"

#include <QFont>
#include <QImage>
#include <QMap>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>

namespace {

namespace fs = std::filesystem;

// The centre, in screen pixels, of the first recognised line of `area` that holds `text`.
std::optional<QPoint> findText(const QImage &shot, const QRect &area, const std::string &text)
{
    const QImage part = shot.copy(area);
    // Interface text is small: enlarged, it reads reliably.
    const QImage large = part.scaled(part.size() * 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto lines = TextRecognizer::recognize(asImage(large), TextRecognizer::Level::fast, false);
    if (!lines)
        return std::nullopt;
    for (const TextObservation &line : *lines) {
        if (line.text.find(text) == std::string::npos)
            continue;
        const double x = (line.x + line.width / 2) * part.width();
        const double y = (1.0 - line.y - line.height / 2) * part.height();
        return area.topLeft() + QPoint(int(x), int(y));
    }
    return std::nullopt;
}

// Pixels of the preview's outline colour.
int outlinePixels(const QImage &shot)
{
    int count = 0;
    for (int y = 0; y < shot.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(shot.constScanLine(y));
        for (int x = 0; x < shot.width(); ++x)
            if (qRed(row[x]) > 235 && qGreen(row[x]) > 130 && qGreen(row[x]) < 170 && qBlue(row[x]) < 40)
                ++count;
    }
    return count;
}

// A data root holding one recognised frame of a page that reads "lighthouse beacon".
void makeFixture(const fs::path &dataRoot)
{
    EncryptionKeyManager keys(dataRoot);
    FileEncryptor encryptor(keys);
    FrameStore frames(dataRoot / "frames", encryptor);
    Database database(dataRoot / "db.sqlite", keys);

    QImage page(1600, 900, QImage::Format_RGB32);
    page.fill(Qt::white);
    {
        QPainter painter(&page);
        QFont font = painter.font();
        font.setPixelSize(90);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QRect(200, 350, 1200, 150), Qt::AlignCenter, QStringLiteral("lighthouse beacon"));
    }
    const auto now = std::chrono::system_clock::now() - std::chrono::minutes(2);
    const std::optional<std::string> path = frames.saveFrame(asImage(page), now);
    ASSERT_TRUE(path);
    database.execute("INSERT INTO app (bundleId, name) VALUES ('org.example.Harbour', 'Harbour Notes')");
    database.execute("INSERT INTO segment (appId, startTime, endTime, windowTitle) VALUES (1, '" +
                     TimeFormatting::iso8601(now) + "', '" + TimeFormatting::iso8601(now) + "', 'Coast guide')");
    database.execute("INSERT INTO frame (createdAt, segmentId, imagePath, width, height, ocrStatus) VALUES ('" +
                     TimeFormatting::iso8601(now) + "', 1, '" + *path + "', 1280, 720, 'done')");
    database.execute("INSERT INTO ocrContent (frameId, text) VALUES (1, 'lighthouse beacon')");
    // The line's box in fractions, origin at the lower left.
    database.execute("INSERT INTO ocrBounds (frameId, text, minX, minY, maxX, maxY) "
                     "VALUES (1, 'lighthouse beacon', 0.2, 0.45, 0.8, 0.6)");
}

TEST(SearchEndToEnd, FindsAStoredWordAndOutlinesItInThePreview)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    if (QStandardPaths::findExecutable("trayer").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs the trayer tray host and xdotool";
    const DisplayLock display;
    ::unsetenv("QT_QPA_PLATFORM");
    auto application = makeApplication(false);

    TemporaryDirectory home;
    const fs::path dataRoot = home.path() / "data";
    const fs::path config = home.path() / "config";
    makeFixture(dataRoot);
    fs::create_directories(config / "com.lumora");
    FileIO::writeFile(config / "com.lumora" / "Lumora.conf",
                      bytesOf("[General]\nhasCompletedOnboarding=true\nscreenCaptureEnabled=false\n"));

    QProcess trayer;
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                            "--heighttype", "pixel", "--height", "32"});
    ASSERT_TRUE(trayer.waitForStarted());
    QProcess lumora;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LUMORA_DATA_DIR", QString::fromStdString(dataRoot.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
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
                QMap<QString, int> values;
                for (const QString &line : xdotoolOutput({"getwindowgeometry", "--shell", id}).split('\n'))
                    values[line.section('=', 0, 0)] = line.section('=', 1).toInt();
                if (values["WIDTH"] > 0 && values["WIDTH"] < 64 && values["HEIGHT"] < 64)
                    icon = QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
            }
            return icon.has_value();
        },
        timeForLiveProgram(std::chrono::seconds(20)));
    std::optional<QPoint> searchEntry;
    if (icon) {
        click(icon->center());
        waitUntil(
            [&] {
                searchEntry = findText(screenshot(), QRect(screen.width() - 600, 0, 600, 500), "Search");
                return searchEntry.has_value();
            },
            timeForLiveProgram(std::chrono::seconds(5)));
    }
    if (!searchEntry) {
        screenshot().save(QStringLiteral("search-end-to-end-popover.png"));
        stop();
        FAIL() << "the popover did not open";
    }
    // The popover hangs below the tray at the screen's right edge, all of it on the screen.
    bool popoverMeasured = false;
    for (const QString &id : xdotoolOutput({"search", "--onlyvisible", "--pid", QString::number(lumora.processId())})
                                 .split('\n', Qt::SkipEmptyParts)) {
        QMap<QString, int> values;
        for (const QString &line : xdotoolOutput({"getwindowgeometry", "--shell", id}).split('\n'))
            values[line.section('=', 0, 0)] = line.section('=', 1).toInt();
        if (values["WIDTH"] < 260 || values["WIDTH"] > 400 || values["HEIGHT"] < 200)
            continue;
        popoverMeasured = true;
        EXPECT_TRUE(screen.contains(QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"])))
            << values["X"] << "," << values["Y"] << " " << values["WIDTH"] << "x" << values["HEIGHT"];
    }
    EXPECT_TRUE(popoverMeasured);
    click(*searchEntry);
    QString windowId;
    waitUntil(
        [&] {
            windowId = xdotoolOutput({"search", "--onlyvisible", "--name", "Lumora - Search"}).section('\n', 0, 0);
            return !windowId.isEmpty();
        },
        timeForLiveProgram(std::chrono::seconds(10)));
    if (windowId.isEmpty()) {
        stop();
        FAIL() << "the search window did not open";
    }
    xdotool({"windowactivate", "--sync", windowId});
    processEventsFor(1000);
    QMap<QString, int> frame;
    for (const QString &line : xdotoolOutput({"getwindowgeometry", "--shell", windowId}).split('\n'))
        frame[line.section('=', 0, 0)] = line.section('=', 1).toInt();
    const QRect leftPane(frame["X"], frame["Y"], 450, 200);

    // Into the search field, type the word and press Enter.
    const std::optional<QPoint> field = findText(screenshot(), leftPane, "Search your");
    EXPECT_TRUE(field) << "no search field";
    click(field.value_or(leftPane.topLeft() + QPoint(150, 80)));
    processEventsFor(300);
    xdotool({"type", "--delay", "30", "lighthouse"});
    xdotool({"key", "Return"});
    processEventsFor(1500);

    QImage shot = screenshot();
    const std::optional<QPoint> header = findText(shot, screen, "Screenshots (1)");
    EXPECT_TRUE(header) << "the hit is not listed";
    if (header) {
        // The hit's row lies under the header: a click previews it.
        const std::optional<QPoint> row = findText(shot, QRect(header->x() - 200, header->y(), 700, 200), "Coast guide");
        click(row.value_or(*header + QPoint(0, 40)));
        waitUntil([&] { return outlinePixels(screenshot()) > 200; }, timeForLiveProgram(std::chrono::seconds(10)));
        shot = screenshot();
    }
    shot.save(QStringLiteral("search-end-to-end.png"));
    EXPECT_GT(outlinePixels(shot), 200) << "no outlined word in the preview";
    stop();
}

} // namespace
