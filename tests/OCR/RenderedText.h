#pragma once

#include "OCR/RecognizedLine.h"
#include "Platform/Media/Image.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <string>
#include <vector>

// Text drawn black on white with DejaVu Sans, and where each line was drawn, in
// normalised lower-left-origin coordinates.
struct RenderedText
{
    Image image;
    std::vector<RecognizedLine> lines;
};

// Fonts need a GUI application; the offscreen platform needs no display.
inline void ensureGuiApplication()
{
    if (QCoreApplication::instance())
        return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "tests";
    static char *argv[] = {name, nullptr};
    static QGuiApplication application(argc, argv);
}

inline RenderedText renderText(int width, int height, const std::vector<std::string> &texts, int pixelSize = 28,
                               int left = 60, int top = 80, int lineSpacing = 70)
{
    ensureGuiApplication();
    QImage canvas(width, height, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    QFont font("DejaVu Sans");
    font.setPixelSize(pixelSize);
    painter.setFont(font);
    painter.setPen(Qt::black);
    const QFontMetrics metrics(font);

    RenderedText rendered;
    int baseline = top;
    for (const std::string &text : texts) {
        const QString line = QString::fromStdString(text);
        painter.drawText(left, baseline, line);
        const QRect box = metrics.tightBoundingRect(line).translated(left, baseline);
        rendered.lines.push_back({text,
                                  {double(box.left()) / width, double(height - box.bottom() - 1) / height,
                                   double(box.width()) / width, double(box.height()) / height}});
        baseline += lineSpacing;
    }
    painter.end();

    rendered.image.width = width;
    rendered.image.height = height;
    rendered.image.bytesPerRow = int(canvas.bytesPerLine());
    rendered.image.pixels.assign(canvas.constBits(), canvas.constBits() + canvas.sizeInBytes());
    return rendered;
}
