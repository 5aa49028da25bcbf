#include "Views/PopoverStyle.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstring>

namespace PopoverStyle {

QColor red() { return QColor(255, 59, 48); }
QColor green() { return QColor(52, 199, 89); }
QColor gray() { return QColor(142, 142, 147); }
QColor orange() { return QColor(255, 149, 0); }
QColor blue() { return QColor(0, 122, 255); }
QColor purple() { return QColor(175, 82, 222); }
QColor yellow() { return QColor(255, 204, 0); }
QColor secondary() { return QColor(110, 110, 115); }

QFont font(TextStyle style, bool bold)
{
    QFont result = QApplication::font();
    const double base = result.pointSizeF() > 0 ? result.pointSizeF() : 10;
    switch (style) {
    case TextStyle::body:
        break;
    case TextStyle::headline:
        result.setBold(true);
        break;
    case TextStyle::caption:
        result.setPointSizeF(base * 0.85);
        break;
    case TextStyle::caption2:
        result.setPointSizeF(base * 0.77);
        break;
    }
    if (bold)
        result.setBold(true);
    return result;
}

QLabel *label(const QString &text, TextStyle style, QWidget *parent, const QColor &color)
{
    auto *result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    result->setFont(font(style));
    if (color.isValid()) {
        QPalette palette = result->palette();
        palette.setColor(QPalette::WindowText, color);
        result->setPalette(palette);
    }
    return result;
}

namespace {

// Simple line drawings in place of the system's symbol images, drawn in a 16 x 16 box.
void drawSymbol(QPainter &painter, const char *name, const QColor &color)
{
    const auto is = [name](const char *candidate) { return std::strcmp(name, candidate) == 0; };
    QPen pen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    auto star = [] {
        QPainterPath path;
        for (int i = 0; i < 10; ++i) {
            const double radius = i % 2 ? 3.2 : 7.2;
            const double angle = -M_PI / 2 + i * M_PI / 5;
            const QPointF point(8 + radius * std::cos(angle), 8.5 + radius * std::sin(angle));
            i ? path.lineTo(point) : path.moveTo(point);
        }
        path.closeSubpath();
        return path;
    };
    if (is("magnifyingglass")) {
        painter.drawEllipse(QRectF(2, 2, 9, 9));
        painter.drawLine(QPointF(9.8, 9.8), QPointF(14, 14));
    } else if (is("camera.fill")) {
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(1.5, 4.5, 13, 9), 2, 2);
        painter.drawRect(QRectF(5, 2.5, 5, 2));
        painter.setBrush(Qt::white);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRectF(5.5, 6.5, 5, 5));
    } else if (is("mic.fill")) {
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(5.5, 1.5, 5, 8.5), 2.5, 2.5);
        painter.setBrush(Qt::NoBrush);
        painter.drawArc(QRectF(3, 4, 10, 9), 200 * 16, 140 * 16);
        painter.drawLine(QPointF(8, 13), QPointF(8, 15));
    } else if (is("exclamationmark.triangle.fill")) {
        QPainterPath triangle;
        triangle.moveTo(8, 1.5);
        triangle.lineTo(15, 14.5);
        triangle.lineTo(1, 14.5);
        triangle.closeSubpath();
        painter.setBrush(color);
        painter.drawPath(triangle);
        painter.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(8, 6), QPointF(8, 10));
        painter.drawPoint(QPointF(8, 12.5));
    } else if (is("video.fill")) {
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(1, 4, 10, 8), 2, 2);
        QPainterPath lens;
        lens.moveTo(11, 8);
        lens.lineTo(15, 5);
        lens.lineTo(15, 11);
        lens.closeSubpath();
        painter.drawPath(lens);
    } else if (is("stop.circle")) {
        painter.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        painter.setBrush(color);
        painter.setPen(Qt::NoPen);
        painter.drawRect(QRectF(5.5, 5.5, 5, 5));
    } else if (is("star") || is("star.fill")) {
        if (is("star.fill"))
            painter.setBrush(color);
        painter.drawPath(star());
    } else if (is("gearshape")) {
        for (int i = 0; i < 8; ++i) {
            const double angle = i * M_PI / 4;
            painter.drawLine(QPointF(8 + 4.5 * std::cos(angle), 8 + 4.5 * std::sin(angle)),
                             QPointF(8 + 7 * std::cos(angle), 8 + 7 * std::sin(angle)));
        }
        painter.drawEllipse(QRectF(3.5, 3.5, 9, 9));
        painter.drawEllipse(QRectF(6.5, 6.5, 3, 3));
    } else if (is("checkmark.shield")) {
        QPainterPath shield;
        shield.moveTo(8, 1.5);
        shield.lineTo(14, 3.5);
        shield.cubicTo(14, 10, 11, 13, 8, 15);
        shield.cubicTo(5, 13, 2, 10, 2, 3.5);
        shield.closeSubpath();
        painter.drawPath(shield);
        painter.drawPolyline(QPolygonF({QPointF(5, 8), QPointF(7.3, 10.3), QPointF(11, 6)}));
    } else if (is("bolt.fill")) {
        painter.setBrush(color);
        painter.drawPolygon(QPolygonF({QPointF(10, 1), QPointF(3, 9.5), QPointF(7.5, 9.5), QPointF(6, 15),
                                       QPointF(13, 6.5), QPointF(8.5, 6.5)}));
    } else if (is("arrow.down.circle.fill")) {
        painter.setBrush(color);
        painter.drawEllipse(QRectF(1, 1, 14, 14));
        painter.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawLine(QPointF(8, 4), QPointF(8, 11.5));
        painter.drawPolyline(QPolygonF({QPointF(4.8, 8.5), QPointF(8, 11.5), QPointF(11.2, 8.5)}));
    } else if (is("xmark")) {
        painter.drawLine(QPointF(4, 4), QPointF(12, 12));
        painter.drawLine(QPointF(12, 4), QPointF(4, 12));
    } else if (is("pause.circle.fill")) {
        painter.setBrush(color);
        painter.drawEllipse(QRectF(1, 1, 14, 14));
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRect(QRectF(5.3, 4.5, 2, 7));
        painter.drawRect(QRectF(8.7, 4.5, 2, 7));
    } else {
        painter.drawEllipse(QRectF(3, 3, 10, 10));
    }
}

QPixmap dotPixmap(const QColor &color)
{
    QPixmap pixmap(8, 8);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, 8, 8));
    return pixmap;
}

} // namespace

QLabel *symbol(const char *name, const QColor &color, QWidget *parent, int pixelSize)
{
    const qreal ratio = parent ? parent->devicePixelRatioF() : 1.0;
    QPixmap pixmap(QSize(pixelSize, pixelSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(pixelSize / 16.0, pixelSize / 16.0);
        drawSymbol(painter, name, color);
    }
    auto *result = new QLabel(parent);
    result->setPixmap(pixmap);
    result->setFixedSize(pixelSize, pixelSize);
    result->setObjectName(QString::fromLatin1(name));
    return result;
}

QLabel *dot(const QColor &color, QWidget *parent)
{
    auto *result = new QLabel(parent);
    result->setFixedSize(8, 8);
    setDotColor(result, color);
    return result;
}

void setDotColor(QLabel *dot, const QColor &color)
{
    dot->setPixmap(dotPixmap(color));
    dot->setProperty("dotColor", color);
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, QColor(0, 0, 0, 40));
    line->setPalette(palette);
    return line;
}

void setTintedBackground(QWidget *box, const QColor &color, double opacity, int radius)
{
    QColor tint = color;
    tint.setAlphaF(static_cast<float>(opacity));
    box->setAttribute(Qt::WA_StyledBackground, true);
    box->setStyleSheet(QStringLiteral("#%1 { background-color: rgba(%2, %3, %4, %5); border-radius: %6px; }")
                           .arg(box->objectName())
                           .arg(tint.red())
                           .arg(tint.green())
                           .arg(tint.blue())
                           .arg(tint.alpha())
                           .arg(radius));
}

} // namespace PopoverStyle
