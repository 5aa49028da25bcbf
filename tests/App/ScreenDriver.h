#pragma once

#include "Platform/TextRecognizer.h"
#include "Support/TestSupport.h"

#include <QGuiApplication>
#include <QImage>
#include <QMap>
#include <QRect>
#include <QPoint>
#include <QProcess>
#include <QScreen>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

// What the end-to-end tests use to see the test display and act on it as a user would.

// The whole screen as the user sees it.
inline QImage screenshot()
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

// A 32-bit picture as the text recognizer takes it.
inline Image asImage(const QImage &picture)
{
    Image image;
    image.width = picture.width();
    image.height = picture.height();
    image.bytesPerRow = picture.width() * 4;
    image.pixels.resize(std::size_t(image.bytesPerRow) * std::size_t(image.height));
    for (int y = 0; y < image.height; ++y)
        std::memcpy(image.row(y), picture.constScanLine(y), std::size_t(image.bytesPerRow));
    return image;
}

inline bool xdotool(const QStringList &arguments)
{
    return QProcess::execute("xdotool", arguments) == 0;
}

inline QString xdotoolOutput(const QStringList &arguments)
{
    QProcess process;
    process.start("xdotool", arguments);
    process.waitForFinished(5000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

inline void click(QPoint at)
{
    xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
    xdotool({"click", "1"});
}

// The centre, in screen pixels, of the first recognised line of `picture`
// (taken at `origin`) that holds `text`.
inline std::optional<QPoint> findTextIn(const QImage &picture, QPoint origin, const std::string &text, int scale = 3)
{
    // Interface text is small: enlarged, it reads reliably.
    const QImage large = picture.scaled(picture.size() * scale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto lines = TextRecognizer::recognize(asImage(large), TextRecognizer::Level::fast, false);
    if (!lines)
        return std::nullopt;
    for (const TextObservation &line : *lines) {
        const std::size_t at = line.text.find(text);
        if (at == std::string::npos)
            continue;
        // The middle of the matched words, taken proportionally along the line.
        const double share = (double(at) + double(text.size()) / 2) / double(std::max<std::size_t>(1, line.text.size()));
        const double x = (line.x + line.width * share) * picture.width();
        const double y = (1.0 - line.y - line.height / 2) * picture.height();
        return origin + QPoint(int(x), int(y));
    }
    return std::nullopt;
}

// `text` on the screen within `area`: read as it is, then as black on white,
// which reads tinted text (red buttons, text on tinted buttons) better.
inline std::optional<QPoint> findText(const QRect &area, const std::string &text, int scale = 3)
{
    const QImage part = screenshot().copy(area);
    if (const auto found = findTextIn(part, area.topLeft(), text, scale))
        return found;
    QImage stark = part.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < stark.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(stark.scanLine(y));
        for (int x = 0; x < stark.width(); ++x)
            line[x] = qGray(line[x]) < 185 ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
    }
    return findTextIn(stark, area.topLeft(), text, scale);
}

inline std::optional<QPoint> waitForText(const QRect &area, const std::string &text, int milliseconds = 8000,
                                         int scale = 3)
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

// A window's frame on the screen.
inline QRect geometryOf(const QString &windowId)
{
    QMap<QString, int> values;
    for (const QString &line : xdotoolOutput({"getwindowgeometry", "--shell", windowId}).split('\n'))
        values[line.section('=', 0, 0)] = line.section('=', 1).toInt();
    return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
}
