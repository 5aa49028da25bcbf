#include "AppTestSupport.h"
#include "ScreenDriver.h"

#include "Platform/Core/FileIO.h"
#include "Platform/Media/TextRecognizer.h"
#include "Security/FileEncryptor.h"
#include "Storage/FrameStore.h"
#include "Storage/TimeFormatting.h"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>

namespace {

namespace fs = std::filesystem;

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
    EXPECT_TRUE(database.execute("INSERT INTO app (bundleId, name) VALUES ('org.example.Harbour', 'Harbour Notes')"));
    EXPECT_TRUE(database.execute("INSERT INTO segment (appId, startTime, endTime, windowTitle) VALUES (1, '" +
                     TimeFormatting::iso8601(now) + "', '" + TimeFormatting::iso8601(now) + "', 'Coast guide')"));
    EXPECT_TRUE(database.execute("INSERT INTO frame (createdAt, segmentId, imagePath, width, height, ocrStatus) VALUES ('" +
                     TimeFormatting::iso8601(now) + "', 1, '" + *path + "', 1280, 720, 'done')"));
    EXPECT_TRUE(database.execute("INSERT INTO ocrContent (frameId, text) VALUES (1, 'lighthouse beacon')"));
    // The line's box in fractions, origin at the lower left.
    EXPECT_TRUE(database.execute("INSERT INTO ocrBounds (frameId, text, minX, minY, maxX, maxY) "
                     "VALUES (1, 'lighthouse beacon', 0.2, 0.45, 0.8, 0.6)"));
}

TEST(SearchEndToEnd, FindsAStoredWordAndOutlinesItInThePreview)
{
    if (const std::string missing = desktopMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    const DesktopHome home;
    const fs::path dataRoot = home.dataRoot();
    const fs::path config = home.config();
    makeFixture(dataRoot);

    DesktopSession lumora(dataRoot, config);
    ASSERT_TRUE(lumora.started());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const std::optional<QPoint> searchEntry = lumora.popoverEntry("Search");
    if (!searchEntry) {
        keepPicture(screenshot(), QStringLiteral("search-end-to-end-popover.png"));
        FAIL() << "the popover did not open";
    }
    // The popover hangs below the tray at the screen's right edge, all of it on the screen.
    bool popoverMeasured = false;
    for (const QString &id : xdotoolOutput({"search", "--onlyvisible", "--pid", QString::number(lumora.pid())})
                                 .split('\n', Qt::SkipEmptyParts)) {
        const QRect popover = geometryOf(id);
        if (popover.width() < 260 || popover.width() > 400 || popover.height() < 200)
            continue;
        popoverMeasured = true;
        EXPECT_TRUE(screen.contains(popover)) << popover.x() << "," << popover.y() << " " << popover.width() << "x"
                                              << popover.height();
    }
    EXPECT_TRUE(popoverMeasured);
    click(*searchEntry);
    const QString windowId = windowNamed(lumora.pid(), "Lumora - Search");
    if (windowId.isEmpty())
        FAIL() << "the search window did not open";
    xdotool({"windowactivate", "--sync", windowId});
    processEventsFor(1000);
    const QRect frame = geometryOf(windowId);
    const QRect leftPane(frame.x(), frame.y(), 450, 200);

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
    keepPicture(shot, QStringLiteral("search-end-to-end.png"));
    EXPECT_GT(outlinePixels(shot), 200) << "no outlined word in the preview";
    lumora.stop();
}

} // namespace
