#include "Views/SearchStyle.h"

#include "Views/PopoverStyle.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

namespace SearchStyle {

QFont font(TextStyle style, QFont::Weight weight)
{
    QFont result = QApplication::font();
    const double base = result.pointSizeF() > 0 ? result.pointSizeF() : 10;
    double scale = 1.0;
    switch (style) {
    case TextStyle::largeTitle:
        scale = 2.1;
        break;
    case TextStyle::title2:
        scale = 1.6;
        break;
    case TextStyle::title3:
        scale = 1.4;
        break;
    case TextStyle::headline:
        weight = std::max(weight, QFont::DemiBold);
        break;
    case TextStyle::subheadline:
        scale = 0.92;
        break;
    case TextStyle::body:
        break;
    case TextStyle::caption:
        scale = 0.85;
        break;
    case TextStyle::caption2:
        scale = 0.77;
        break;
    }
    result.setPointSizeF(base * scale);
    result.setWeight(weight);
    return result;
}

QColor primary()
{
    return QApplication::palette().color(QPalette::WindowText);
}

QColor secondary()
{
    return PopoverStyle::secondary();
}

QColor accent()
{
    return PopoverStyle::blue();
}

QColor controlBackground()
{
    return QApplication::palette().color(QPalette::Base);
}

QColor windowBackground()
{
    return QApplication::palette().color(QPalette::Window);
}

QColor tinted(const QColor &color, double opacity)
{
    QColor result = color;
    result.setAlphaF(static_cast<float>(opacity));
    return result;
}

QLabel *label(const QString &text, TextStyle style, QWidget *parent, const QColor &color, QFont::Weight weight)
{
    auto *result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    result->setFont(font(style, weight));
    if (color.isValid())
        PopoverStyle::setTextColor(result, color);
    return result;
}

} // namespace SearchStyle

RoundedBox::RoundedBox(QWidget *parent, int radius) : QWidget(parent), m_radius(radius) {}

void RoundedBox::setFill(const QColor &fill)
{
    if (fill == m_fill)
        return;
    m_fill = fill;
    update();
}

void RoundedBox::paintEvent(QPaintEvent *)
{
    if (!m_fill.isValid() || m_fill.alpha() == 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.fillPath(path, m_fill);
}
