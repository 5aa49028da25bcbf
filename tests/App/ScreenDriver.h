#pragma once

#include "Platform/TextRecognizer.h"

#include <QGuiApplication>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QScreen>
#include <QStringList>

#include <cstring>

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
